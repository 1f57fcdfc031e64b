#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fd.h"

// The pages of a SQLite database file read without SQLite, as its file format lays them out: for
// the parts of a damaged file that SQLite refuses to read past, and for its header when SQLite
// cannot load its schema. Every byte of the file and of its log may be damaged or crafted: each
// number read is checked against the files' real sizes before it is used, and what is held grows
// with those sizes, never with a number read.
namespace corvane::index::pages {

// What the first 100 bytes of a database file say, as they stand.
struct HeaderFields {
  // Whether the file starts with SQLite's magic string and holds the 100 bytes.
  bool database = false;
  // The page size at offset 16 (1 stands for 65,536), and whether it is one SQLite takes: a
  // power of two from 512 to 65,536.
  std::uint32_t page_size = 0;
  bool page_size_valid = false;
  // The file format's write and read versions (offsets 18 and 19: 1 rollback journal, 2
  // write-ahead log) and the bytes each page keeps unused at its end (offset 20).
  std::uint8_t write_version = 0;
  std::uint8_t read_version = 0;
  std::uint8_t reserved = 0;
  // The size of the database in pages (offset 28), which SQLite believes only when it is not 0
  // and the change counter (offset 24) equals the number at offset 92.
  std::uint32_t page_count = 0;
  bool page_count_valid = false;
  // The schema format number (offset 44, 1 to 4) and the text encoding (offset 56: 1 UTF-8,
  // 2 UTF-16le, 3 UTF-16be).
  std::uint32_t schema_format = 0;
  std::uint32_t text_encoding = 0;
};

// What the write-ahead log beside a database file (`-wal`) says of itself.
struct LogFields {
  // Whether there is one, a regular file, and its size in bytes.
  bool present = false;
  std::uint64_t size = 0;
  // Its header: the magic number (0x377f0682 or 0x377f0683), the format version (3007000), the
  // page size, and whether the header's checksum holds.
  std::uint32_t magic = 0;
  std::uint32_t format_version = 0;
  std::uint32_t page_size = 0;
  bool header_intact = false;
  // The frames up to the last one that ends a transaction, counted as SQLite counts them when it
  // recovers the log: while their salts are the header's and their checksums chain. Those of a log
  // of another format version are counted as this version lays frames out: SQLite refuses such a
  // log, and what it may hold is not taken for nothing.
  std::uint64_t committed_frames = 0;
  // Whether SQLite would read it as this file's log: an intact header of the known magic and
  // version, whose page size is the one the database's first page gives.
  bool matches_file = false;
};

// A look at a database file and its log, reading nothing but their headers and the log's frame
// headers; nothing is written.
struct Inspection {
  // Whether the file is there, a regular file, and its size in bytes.
  bool present = false;
  std::uint64_t size = 0;
  HeaderFields header;
  LogFields log;
};

// The file `name` beneath the folder open at `dir_fd` (AT_FDCWD: the current folder) and its
// `-wal` beside it, resolved inside that folder (`store::open_beneath`); or the file at a path and
// its `-wal`. Neither file is opened through a link in its place, and a special file is never
// waited on: either counts as missing.
Inspection inspect(int dir_fd, std::string_view name);
Inspection inspect(const std::filesystem::path& db_path);

// The header fields of the 100 bytes at the start of a database file (fewer: not a database).
HeaderFields header_fields(std::string_view first_bytes);

// The pages of a database as SQLite last committed them: the newest committed copy of a page in
// the write-ahead log beside it (`-wal`), else the file's own. The log counts as SQLite counts it
// when it recovers one: frames while their salts match the log's and their checksums chain, up to
// the last frame that ends a transaction; a log of another format version, or whose page size is
// not the one the database's first page gives, is not applied.
class DatabasePages {
 public:
  // What becomes of a log beside a file of no bytes.
  enum class LogOfEmptyFile {
    // Set aside unread, as SQLite does (it removes that log when it opens the file).
    SetAside,
    // Read as the log of any other file: a database in WAL mode whose pages were never folded
    // into its file holds them all there.
    Read,
  };

  // Nothing when the file cannot be opened (missing, a link, no regular file) or neither it nor
  // its log gives a first page with a valid page size. Opened as `inspect` opens them.
  [[nodiscard]] static std::optional<DatabasePages> open(
      int dir_fd, std::string_view name, LogOfEmptyFile empty = LogOfEmptyFile::SetAside);
  [[nodiscard]] static std::optional<DatabasePages> open(const std::filesystem::path& db_path);

  std::uint32_t page_size() const { return page_size_; }
  // The bytes of a page that hold its content: the page size less the bytes reserved at the end
  // of each page, as the first page says.
  std::uint32_t usable_size() const { return usable_size_; }
  // The number of pages as SQLite counts them (the size the last committed transaction of the
  // log gave the database, else the header's when it is valid, else the file's), never more than
  // the file and its log hold.
  std::uint32_t page_count() const { return page_count_; }
  // Whether the log's pages are read in place of the file's.
  bool log_applied() const { return wal_.valid(); }
  // Whether a log beside the file that is not applied (one SQLite refuses: of another format
  // version or page size, or whose first page gives another page size) commits a page unlike the
  // file's own: of another size, past the file's end, or other bytes (those of the first page's
  // header aside, which hold no row). Such a log holds what no reading of the file gives.
  bool log_holds_more() const;
  // Whether page `number` is one of the database's and the file or its log holds it.
  bool has_page(std::uint32_t number) const;
  // The pages the file holds (the last one perhaps in part), and those the file and its log hold
  // together: what is sized by pages is sized by these, never by a number read.
  std::uint64_t file_pages() const { return file_pages_; }
  std::uint64_t pages_held() const { return file_pages_ + log_only_pages_; }

  // Page `number` (counted from 1), read into `buffer`; empty when there is no such page or it
  // cannot be read. Valid until `buffer` changes.
  std::string_view read(std::uint32_t number, std::string& buffer) const;
  // The number the first four bytes of page `number` hold, where an overflow page names the next
  // one: 0 when there is no such page or it cannot be read, as for a page that reads as zeros.
  std::uint32_t leading_number(std::uint32_t number) const;

 private:
  DatabasePages() = default;
  // From the file and its log (an invalid descriptor: none) with their sizes.
  static std::optional<DatabasePages> from(Fd db, std::uint64_t db_size, Fd wal,
                                           std::uint64_t wal_size,
                                           LogOfEmptyFile empty = LogOfEmptyFile::SetAside);

  Fd db_;
  Fd wal_;
  std::uint64_t db_size_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t usable_size_ = 0;
  std::uint32_t page_count_ = 0;
  std::uint64_t file_pages_ = 0;
  // Pages of the database only the log holds.
  std::uint64_t log_only_pages_ = 0;
  // Where the newest committed copy of a page starts in the log, by page number.
  std::unordered_map<std::uint32_t, std::uint64_t> in_log_;
  // The same of a log that is not applied, with that log and its page size.
  Fd unapplied_wal_;
  std::uint32_t unapplied_page_size_ = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> not_in_file_;
};

// The first value of an index entry that is text, with the row number the entry names. Out of
// order when it sorts before the entry ahead of it on its page, or after the one behind it
// (their texts compared byte by byte, then their row numbers): one of the two is damaged.
struct FirstText {
  std::int64_t row = 0;
  std::string text;
  bool in_order = true;

  // By row number, then text; whether in order does not count.
  friend std::strong_ordering operator<=>(const FirstText& a, const FirstText& b) {
    if (const auto by_row = a.row <=> b.row; by_row != 0) return by_row;
    return a.text <=> b.text;
  }
  friend bool operator==(const FirstText& a, const FirstText& b) {
    return a.row == b.row && a.text == b.text;
  }
};

// The most payload a row's cell can give, by its pages: the part on its leaf, and a page's worth
// (less the number of the next) for each page of its overflow chain, up to where the chain ends,
// leaves the database or comes back to a page it went through. A payload that claims more is not
// the row as written: SQLite would read a chain that loops round and round to fill it.
struct PayloadRoom {
  std::int64_t row = 0;
  std::uint64_t bytes = 0;
};

// The row numbers one b-tree of the file names, read from its pages: what SQLite could find in
// it and more, since a page SQLite refuses for one damaged cell still gives its other cells here.
struct TreeRows {
  // Every row number found, in the order of the tree (leaves of a table, entries of an index).
  std::vector<std::int64_t> found;
  // Those of cells whose record is whole: the length of each of its values, added to its header,
  // gives the cell's length, and it has the columns of the table or the index.
  std::vector<std::int64_t> named;
  // When asked for: the first value of each whole index entry, or of each table row whose value
  // lies whole on its leaf, that is text, in the order met. Only an index's are judged in order.
  std::vector<FirstText> first_texts;
  // For a table: the room of each row whose cell gives it, the largest of a row found twice, by
  // row number.
  std::vector<PayloadRoom> rooms;
  // Pages of the tree that cannot be read as its pages: each held at least one row.
  std::uint64_t unreadable_pages = 0;
  // Whether the tree names each of its rows once and nothing else: every page read, every cell
  // whole, no row number twice. Only such a tree tells how many rows the table has.
  bool whole = true;
};

// The rows of the table b-tree whose root is page `root`, a table of `columns` columns: the row
// number of every cell of its leaves, and the payload room of each; with `first_texts`, the text
// of each row's first value too, when it lies whole on the leaf. Each page of the tree is read
// once at most, and each page of the overflow chains once more at most, whichever chains lead to
// it.
TreeRows table_rows(const DatabasePages& db, std::uint32_t root, int columns,
                    bool first_texts = false);

// The rows of the table that the index b-tree whose root is page `root` names, an index whose
// entries hold `columns` values (their keys, then the row number); with `first_texts`, the text
// of each entry's first value too, for an index whose first column sorts text byte by byte.
TreeRows index_rows(const DatabasePages& db, std::uint32_t root, int columns,
                    bool first_texts = false);

}  // namespace corvane::index::pages
