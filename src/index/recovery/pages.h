#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"

// The pages of a SQLite database file read without SQLite, as its file format lays them out: for
// the parts of a damaged file that SQLite refuses to read past, and for its header when SQLite
// cannot load its schema.
namespace corvane::index::pages {

// The pages of the database at a path as SQLite last committed them: the newest committed copy of
// a page in the write-ahead log beside it (`-wal`), else the file's own. The files are read, never
// through a link; the log counts as SQLite counts it when it recovers one: frames while their
// salts match the log's and their checksums chain, up to the last frame that ends a transaction.
class DatabasePages {
 public:
  // Nothing when the file cannot be opened or its size is not that of whole pages; a log that
  // cannot be read or does not match counts as none.
  [[nodiscard]] static std::optional<DatabasePages> open(const std::filesystem::path& db_path);

  std::uint32_t page_size() const { return page_size_; }
  // The number of pages: the size the last committed transaction of the log gave the database,
  // else the file's.
  std::uint32_t page_count() const { return page_count_; }

  // Page `number` (counted from 1), read into `buffer`; empty when there is no such page or it
  // cannot be read. Valid until `buffer` changes.
  std::string_view read(std::uint32_t number, std::string& buffer) const;

 private:
  DatabasePages() = default;

  Fd db_;
  Fd wal_;
  std::uint32_t page_size_ = 0;
  std::uint32_t page_count_ = 0;
  std::uint64_t db_pages_ = 0;
  // Where the newest committed copy of each page starts in the log, by page number; 0 for none.
  std::vector<std::uint64_t> in_log_;
};

// The row numbers one b-tree of the file names, read from its pages: what SQLite could find in
// it and more, since a page SQLite refuses for one damaged cell still gives its other cells here.
struct TreeRows {
  // Every row number found, in the order of the tree (leaves of a table, entries of an index).
  std::vector<std::int64_t> found;
  // Those of cells whose record is whole: the length of each of its values, added to its header,
  // gives the cell's length, and it has the columns of the table or the index.
  std::vector<std::int64_t> named;
  // For an index asked for them: the first value of each whole entry that is text, with the row
  // number the entry names, in the order met.
  std::vector<std::pair<std::int64_t, std::string>> first_texts;
  // Pages of the tree that cannot be read as its pages: each held at least one row.
  std::uint64_t unreadable_pages = 0;
  // Whether the tree names each of its rows once and nothing else: every page read, every cell
  // whole, no row number twice. Only such a tree tells how many rows the table has.
  bool whole = true;
};

// The rows of the table b-tree whose root is page `root`, a table of `columns` columns: the row
// number of every cell of its leaves.
TreeRows table_rows(const DatabasePages& db, std::uint32_t root, int columns);

// The rows of the table that the index b-tree whose root is page `root` names, an index whose
// entries hold `columns` values (their keys, then the row number); with `first_texts`, the text
// of each entry's first value too.
TreeRows index_rows(const DatabasePages& db, std::uint32_t root, int columns,
                    bool first_texts = false);

}  // namespace corvane::index::pages
