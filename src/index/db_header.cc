#include "index/db_header.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "common/fd.h"

namespace corvane::index {
namespace {

// What is read of the first page: the database header.
constexpr std::size_t kHeaderBytes = 100;
using Header = std::array<unsigned char, kHeaderBytes>;

constexpr std::string_view kDatabaseMagic{"SQLite format 3\0", 16};
// Offsets in the database header: the change counter, the counter value at which the release
// number was written, and the release number.
constexpr std::size_t kChangeCounter = 24;
constexpr std::size_t kVersionValidFor = 92;
constexpr std::size_t kWriterVersion = 96;

// The log's header and each frame's header; the log's magic number tells the byte order of its
// checksums by its lowest bit (1: big-endian).
constexpr std::size_t kWalHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kWalMagic = 0x377f0682;
constexpr std::uint32_t kWalFormat = 3007000;

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint32_t little_endian(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

// Opens a file for reading, never through a link and never waiting on a special file.
std::optional<Fd> open_plain(const std::filesystem::path& path, off_t& size) {
  auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  size = st.st_size;
  return std::move(*fd);
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, off_t offset, unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// The log's running checksum: pairs of 32-bit words added in turn.
struct Checksum {
  bool big = false;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  void add(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      s0 += (big ? big_endian(p + i) : little_endian(p + i)) + s1;
      s1 += (big ? big_endian(p + i + 4) : little_endian(p + i + 4)) + s0;
    }
  }
  bool matches(const unsigned char* stored) const {
    return s0 == big_endian(stored) && s1 == big_endian(stored + 4);
  }
};

// The newest committed copy of the first page in the log, as SQLite finds it when it recovers
// the log: frames count while their salts match the log's and their checksums chain, and only
// up to the last frame that ends a transaction.
std::optional<Header> first_page_in_log(const std::filesystem::path& wal_path) {
  off_t size = 0;
  auto fd = open_plain(wal_path, size);
  if (!fd) return std::nullopt;
  std::array<unsigned char, kWalHeaderBytes> head{};
  if (!read_at(fd->get(), 0, head.data(), head.size())) return std::nullopt;
  const std::uint32_t magic = big_endian(head.data());
  const std::uint32_t page_size = big_endian(head.data() + 8);
  if ((magic & ~1U) != kWalMagic || big_endian(head.data() + 4) != kWalFormat ||
      page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return std::nullopt;
  }
  Checksum sum{(magic & 1U) != 0};
  sum.add(head.data(), 24);
  if (!sum.matches(head.data() + 24)) return std::nullopt;

  std::vector<unsigned char> frame(kFrameHeaderBytes + page_size);
  std::optional<Header> newest;
  std::optional<Header> committed;
  for (off_t at = kWalHeaderBytes; at + static_cast<off_t>(frame.size()) <= size;
       at += static_cast<off_t>(frame.size())) {
    if (!read_at(fd->get(), at, frame.data(), frame.size())) break;
    if (!std::equal(frame.begin() + 8, frame.begin() + 16, head.begin() + 16)) break;
    sum.add(frame.data(), 8);
    sum.add(frame.data() + kFrameHeaderBytes, page_size);
    if (!sum.matches(frame.data() + 16)) break;
    if (big_endian(frame.data()) == 1) {
      newest.emplace();
      std::copy_n(frame.begin() + kFrameHeaderBytes, kHeaderBytes, newest->begin());
    }
    if (big_endian(frame.data() + 4) != 0) committed = newest;
  }
  return committed;
}

}  // namespace

std::optional<std::uint32_t> last_writer_version(const std::filesystem::path& db_path) {
  std::filesystem::path wal_path = db_path;
  wal_path += "-wal";
  std::optional<Header> header = first_page_in_log(wal_path);
  if (!header) {
    off_t size = 0;
    auto fd = open_plain(db_path, size);
    if (!fd) return std::nullopt;
    header.emplace();
    if (!read_at(fd->get(), 0, header->data(), header->size())) return std::nullopt;
  }
  const std::string_view magic(reinterpret_cast<const char*>(header->data()), kDatabaseMagic.size());
  if (magic != kDatabaseMagic) return std::nullopt;
  // A program that changes the file without recording its release leaves the counter ahead of
  // the value recorded with the release.
  if (big_endian(header->data() + kVersionValidFor) != big_endian(header->data() + kChangeCounter)) {
    return std::nullopt;
  }
  return big_endian(header->data() + kWriterVersion);
}

std::string sqlite_release(std::uint32_t version) {
  return fmt::format("{}.{}.{}", version / 1000000, version / 1000 % 1000, version % 1000);
}

}  // namespace corvane::index
