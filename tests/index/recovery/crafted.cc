/*
 * Builds pieces of SQLite files as byte strings and puts bytes on disk. The small encoders for
 * fixed and variable-length integers feed the builders of leaf pages, records and logs, whose
 * results a caller passes to the two file writers. Nothing is kept between calls. A misuse shows
 * as a failure of the running test, and the function that notes it may still return a result.
 */
#include "crafted.h"

#include <gtest/gtest.h>

#include <fstream>

#include "index/sqlite.h"

namespace corvane::testing {
namespace {

// Each byte goes through unsigned char first, so one above 0x7f is not sign-extended into the
// higher bits.
std::uint32_t word(std::string_view bytes, std::size_t at, bool big) {
  const auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[at + i])}; };
  return big ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3) : b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

// The log's running checksum over `bytes`, from `s0` and `s1`.
void checksum(std::string_view bytes, bool big, std::uint32_t& s0, std::uint32_t& s1) {
  // Takes two words a step, and each sum feeds the other, so the order of the two lines matters.
  // Sums wrap at 2^32, and a tail shorter than 8 bytes would be left out.
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    s0 += word(bytes, i, big) + s1;
    s1 += word(bytes, i + 4, big) + s0;
  }
}

}  // namespace

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string varint(std::uint64_t value) {
  // The lowest 7 bits go last, without the continuation bit; higher groups are put in front with
  // it set. 300 gives 0x2c, then 0x82 before it: 82 2c.
  std::string out(1, static_cast<char>(value & 0x7f));
  while ((value >>= 7) != 0) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7f)));
  return out;
}

std::string table_leaf(std::uint32_t page_size, const std::vector<std::string>& cells) {
  std::string page(page_size, '\0');
  std::size_t end = page_size;
  std::string pointers;
  for (const std::string& cell : cells) {
    // Cells grow down from the page's end while the pointers grow up after the 8-byte header, so
    // room is kept for the pointers of all cells, not just those placed so far.
    if (8 + 2 * cells.size() + cell.size() > end) {
      ADD_FAILURE() << "the cells do not fit on the page";
      return page;
    }
    end -= cell.size();
    page.replace(end, cell.size(), cell);
    pointers += big_endian(static_cast<std::uint32_t>(end)).substr(2);
  }
  const std::string count = big_endian(static_cast<std::uint32_t>(cells.size())).substr(2);
  const std::string start = big_endian(static_cast<std::uint32_t>(end)).substr(2);
  // The explicit length keeps the two zero bytes, which a plain literal would end at.
  page.replace(0, 8, std::string("\x0d\x00\x00", 3) + count + start + std::string(1, '\0'));
  page.replace(8, pointers.size(), pointers);
  return page;
}

std::vector<std::uint64_t> table_leaf_rows(std::string_view page) {
  std::vector<std::uint64_t> rows;
  const auto two = [&](std::size_t at) {
    return std::size_t{static_cast<unsigned char>(page[at])} << 8 |
           static_cast<unsigned char>(page[at + 1]);
  };
  if (page.size() < 8 || page[0] != '\x0d') {
    ADD_FAILURE() << "not a table leaf";
    return rows;
  }
  for (std::size_t i = 0; i < two(3); ++i) {
    std::size_t at = two(8 + 2 * i);
    std::uint64_t value = 0;
    // This call serves to move `at` past the size, so that the next one reads the row number.
    index::sqlite::read_varint(page, at, value);  // the payload's size
    index::sqlite::read_varint(page, at, value);
    rows.push_back(value);
  }
  return rows;
}

std::string key_record_on_page(std::string_view key, std::uint64_t claimed, std::size_t on_page) {
  constexpr std::size_t kOperation = 11;  // "task.update"
  // The header's own size depends on the result's, which depends on the header's: the third try
  // settles it.
  const auto types_for = [&](std::uint64_t result) {
    return varint(13 + 2 * key.size()) + varint(13 + 2 * kOperation) + varint(15) +
           varint(12 + 2 * result) + varint(15);
  };
  std::uint64_t result = claimed;
  // With a 2-byte key and 1000 claimed, the first try takes the types as 6 bytes and gives 1000 -
  // 22 = 978; the next gives 978 again, as the result's type still takes 2 bytes.
  for (int again = 0; again < 3; ++again) {
    result = claimed - (types_for(result).size() + 1 + key.size() + kOperation + 1 + 1);
  }
  const std::string types = types_for(result);
  EXPECT_EQ(types.size() + 1 + key.size() + kOperation + 1 + result + 1, claimed);
  std::string record = varint(types.size() + 1) + types + std::string(key) + "task.update" + "h";
  // Fills the start of the result up to `on_page`; the result's rest and the time belong to the
  // part that lies off the page.
  record.resize(on_page, '\xab');
  return record;
}

std::string log_bytes(std::uint32_t page_size, const std::vector<LogFrame>& frames,
                      const LogHeader& header, std::uint32_t frame_salt1) {
  const bool big = (header.magic & 1U) != 0;
  std::string out = big_endian(header.magic) + big_endian(header.version) + big_endian(page_size) +
                    big_endian(0) + big_endian(header.salt1) + big_endian(header.salt2);
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  checksum(out, big, s0, s1);
  out += big_endian(s0) + big_endian(s1);
  for (const LogFrame& frame : frames) {
    const std::string head = big_endian(frame.page) + big_endian(frame.commit);
    std::string content = frame.content;
    content.resize(page_size, '\0');
    // A frame's checksum covers its page number, commit size and content but not its salts, so
    // frames given another salt still pass the checksum.
    checksum(head, big, s0, s1);
    checksum(content, big, s0, s1);
    out += head + big_endian(frame_salt1 != 0 ? frame_salt1 : header.salt1) +
           big_endian(header.salt2) + big_endian(s0) + big_endian(s1) + content;
  }
  return out;
}

void overwrite(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  // Opening for both reading and writing keeps the file's other bytes; output alone would empty
  // it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

}  // namespace corvane::testing
