#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/root_dir.h"

// What state an index file is in, as its header and its log's header tell, read without SQLite:
// for a file SQLite refused (to say why, and so which way out it gets), and for an empty file,
// which SQLite must never be given: it takes one for a new database and removes the log beside it
// unread, a log that may hold the whole database (one in WAL mode whose pages were never folded
// into its file) and that another process may be using.
namespace corvane::index::recovery {

// What the headers say.
enum class Verdict {
  // Nothing that explains a refusal.
  None,
  // No database at all: an empty file, or no database header.
  NoDatabase,
  // A database SQLite cannot read: a file format version or schema format it does not know, a
  // log beside it of another format version or page size, or a file of no bytes beside a log
  // that holds commits (SQLite would remove that log unread).
  Unreadable,
  // A database SQLite reads but will not write: a write format version it does not know.
  Unwritable,
};

struct FileVerdict {
  Verdict verdict = Verdict::None;
  // What is wrong, in words that follow the file's path ("is empty", "has a -wal of another
  // format version (3007001)").
  std::string why;
};

// Reads the header of `name` in the folder as SQLite last committed it (its first page, from the
// -wal where a newer copy is there) and the header of its -wal (never through a link, never
// waiting on a special file), and says what they tell. A file that cannot be read tells nothing.
// Meant for a file SQLite refused: SQLite's own reading comes first.
FileVerdict judge_headers(const store::RootDir& data, std::string_view name);

// The page size the header of `name` gives, when it is a database header; 0 otherwise.
std::uint32_t header_page_size(const store::RootDir& data, std::string_view name);

// Whether SQLite reads `name` as a database, with a connection of its own for reading: false for
// an empty file (never given to SQLite) and one SQLite finds no database; true for anything else,
// damage in its pages included.
bool is_database(const store::RootDir& data, std::string_view name = "index.db");

// Whether `name` is a regular file of no bytes.
bool is_empty_file(const store::RootDir& data, std::string_view name);

// Whether `name` is a regular file of no bytes that holds nothing: no log beside it, or one in
// which SQLite would find no commit. Such a file is no database and has no history; beside a log
// that holds commits, an empty file is a database whose pages are all in the log.
bool holds_nothing(const store::RootDir& data, std::string_view name);

}  // namespace corvane::index::recovery
