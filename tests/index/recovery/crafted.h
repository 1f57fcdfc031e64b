#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Database files and write-ahead logs made or changed byte by byte, as a damaged or crafted index
// holds them.
namespace corvane::testing {

// One frame of a write-ahead log: the page it holds, the database's size in pages when it ends a
// transaction (0 for the other frames), and the page's content.
struct LogFrame {
  std::uint32_t page = 0;
  std::uint32_t commit = 0;
  std::string content;
};

// What a log's header says, apart from its page size.
struct LogHeader {
  std::uint32_t magic = 0x377f0682;
  std::uint32_t version = 3007000;
  std::uint32_t salt1 = 0x01020304;
  std::uint32_t salt2 = 0x05060708;
};

// A log of `frames`, each with the header's salts and a checksum that chains, as SQLite writes
// one; `frame_salt1` set gives the frames another first salt.
std::string log_bytes(std::uint32_t page_size, const std::vector<LogFrame>& frames,
                      const LogHeader& header = {}, std::uint32_t frame_salt1 = 0);

// Writes `bytes` at `offset` into the file at `path`.
void overwrite(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

// Writes the whole file.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// `value` as 4 bytes, big-endian.
std::string big_endian(std::uint32_t value);

// `value` as a b-tree's variable-length integer: 7 bits a byte, big-endian, up to 2^56 - 1.
std::string varint(std::uint64_t value);

// A table leaf of `page_size` bytes holding `cells` as they stand (each its payload's size, its
// row number, the part of its payload on the page and the first overflow page), laid out from the
// page's end in the order given.
std::string table_leaf(std::uint32_t page_size, const std::vector<std::string>& cells);

// The row numbers of the cells of a table leaf (not the first page of a file), in the order of
// its cell pointers.
std::vector<std::uint64_t> table_leaf_rows(std::string_view page);

// The part on the page (its first `on_page` bytes) of a row of the idempotency keys whose payload
// claims `claimed` bytes: the key, the operation "task.update", the result's hash "h", a result
// of 0xab bytes that makes up the claimed size, and the time "t".
std::string key_record_on_page(std::string_view key, std::uint64_t claimed, std::size_t on_page);

}  // namespace corvane::testing
