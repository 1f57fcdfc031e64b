#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "index/index_db.h"
#include "index/sqlite.h"
#include "store/root_dir.h"

// What the index alone holds (the audit log and the idempotency keys) read from a damaged index
// file and carried into a fresh one.
namespace corvane::index::recovery {

// What a carry of the history took over into a fresh index, and what it left behind: rows of
// other types than the program writes, a second row of one key, rows whose bytes the file does not
// hold (see `carry_history`), and the rows found that SQLite cannot read. Each row found counts
// once: a row whose key its index names otherwise is carried, and the key the index names kept as
// lost (whichever of the two was damaged). When neither SQLite's reading of the table in order
// nor any tree of the table read from its pages tells how many rows the table has, rows may have
// left no trace at all: the count left behind is then only the least it can be (at least one row
// for each place SQLite could not read past, and for each page of the table that cannot be read),
// and its `exact` flag is false. Rows not read because the time for reading the file ran out are
// counted apart, as `unread`, with the same flag.
struct CarriedHistory {
  std::uint64_t entries = 0;
  std::uint64_t keys = 0;
  std::uint64_t entries_left = 0;
  std::uint64_t keys_left = 0;
  bool entries_left_exact = true;
  bool keys_left_exact = true;
  std::uint64_t entries_unread = 0;
  std::uint64_t keys_unread = 0;
  // Whether the time for reading the file ran out for either table.
  bool out_of_time = false;

  // Whether rows were left behind, or may have been.
  bool left_some() const {
    return entries_left + keys_left + entries_unread + keys_unread > 0 || !entries_left_exact ||
           !keys_left_exact || out_of_time;
  }
};

// Carries what the index alone holds (the audit log with its undo records, and the idempotency
// keys) from the database file at `from` into the index of `to`, in one transaction, replacing
// what `to` held of it: every row SQLite can read and that has the types the program writes, in
// the order of their row numbers; the entries' files, prior statuses and status summaries are
// made again from the carried log. The rows are found by SQLite's own reading of each table in
// the order of its row numbers, which goes on past the pages it cannot read, and in the file's
// pages (and those of its write-ahead log) read apart from SQLite: the row numbers of the table's
// leaves and those its indexes name, so that a page SQLite cannot read hides none of the others
// and a page holding a copy of another gives no row twice. The pages add rows, never take any
// away, and are read only as SQLite reads the file (its page size, its reserved bytes). Each row
// found is then read through SQLite by its number. A file that is missing, is no database or
// lacks a table has nothing of it to carry. No row is asked of SQLite for more payload than its
// cell's pages can hold (`pages::PayloadRoom`): a row whose overflow chain ends short or loops is
// left behind without being read. Nor does the fresh index get more bytes from the file than the
// file and its log hold: each row carried (with the rows of `audit_log_files` its entry is filed
// under), each prior status and summary taken from the file, and each key kept as lost takes its
// bytes from that count, and what finds too few left is left behind (a key, not kept as lost). A
// file as the program writes it holds all of those and never runs short; rows that lead into the
// same pages (overflow chains sharing pages, cells overlapping), which only damage or crafting
// makes, do, and are left behind instead of being given those pages again each. Reading the file
// takes 30 seconds of processor time at most, looked at before each row, the keys taking half of
// it at most and the log the rest, so that damage in one table does not spend the other's time:
// what is not read by then is left behind, counted as not read in time. The key of every row of
// the keys left behind that the table or its index still names is kept as lost, so that a replay
// of it fails instead of running the call again.
[[nodiscard]] Result<CarriedHistory> carry_history(const IndexHandle& to,
                                                   const std::filesystem::path& from);
// The same of the file `name` beneath the held folder `folder`, which no link redirects.
[[nodiscard]] Result<CarriedHistory> carry_history(const IndexHandle& to,
                                                   const store::RootDir& folder,
                                                   std::string_view name);

// Why the tables of what the index alone holds call for a rebuild in a fresh file, if they do: a
// row of other types than the program writes, or a table of theirs or one of its indexes that
// SQLite cannot read or whose integrity check fails, as a sentence naming the table and `file`.
// Reads those tables whole.
[[nodiscard]] Result<std::optional<std::string>> history_damage(sqlite::Connection& conn,
                                                                std::string_view file);

// Where the tests end the time a carry has for reading the damaged file: true ends it at once, as
// a file that takes too long to read would. Only the test program defines it; in the programs it
// is absent.
[[gnu::weak]] bool carry_time_up();

}  // namespace corvane::index::recovery
