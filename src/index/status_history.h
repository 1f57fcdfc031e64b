#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "index/sqlite.h"

// What the audit log keeps for the time a task has spent in its status, so that it is read
// without decoding the undo records of the task's entries.
//
// That time is found among the newest 1000 entries of the task's file: the newest "task.update"
// whose prior version of the task (the earlier text of its undo record, when it decodes and
// parses) had a status other than the current one; failing that, the oldest "task.create" with a
// readable time. Each row of `audit_log_files` keeps the prior status of its entry, and the newest
// row of each file a summary of those 1000 entries, from which the answer for any current status
// follows: the newest entry with a prior status, the newest older one whose prior status differs
// from it, and the oldest "task.create" with a readable time. Each new entry's summary is made
// from the one before it; only when that cannot be done (an entry stored by a program that keeps
// no summary, an entry older than the newest, a "task.create" leaving the 1000) are the entries
// read again. Whichever program stores an entry below a file's newest, the schema's trigger drops
// the summaries above it. The rows of a file whose newest row holds no summary are read as their
// stored priors, else their undo records, say.
namespace corvane::index::status_history {

// What one audit entry says of the status its file had before it.
struct Prior {
  enum class Kind : std::uint8_t {
    Other,    // no prior status: another operation, or an update whose record does not read
    Created,  // a "task.create" entry
    Status,   // a "task.update" whose prior version is a task, of status `status`
  };
  Kind kind = Kind::Other;
  std::string status;

  friend bool operator==(const Prior&, const Prior&) = default;
};

// The prior of an entry of operation `op_name` with undo bytes `undo`, for the file `file` (named
// in parse errors only): a "task.update" with undo bytes is read as an `UndoUpdate` whose earlier
// text parses as a task file.
Prior prior_of(std::string_view op_name, const std::optional<std::string>& undo,
               const std::filesystem::path& file);

// One entry of a summary: its place in the file's sequence of entries, its stored time and, for
// `changed`, the prior status.
struct Mark {
  std::int64_t seq = 0;
  std::string timestamp;
  std::optional<std::string> status;

  template <class V>
  static void describe(V& v) {
    v.record("Mark");
    v.field("seq", &Mark::seq);
    v.field("timestamp", &Mark::timestamp);
    v.field("status", &Mark::status, record::SkipIfNone{});
  }
  friend bool operator==(const Mark&, const Mark&) = default;
};

// What the newest 1000 entries of a file (its window) say about its status. `seq` is the place of
// the newest entry; the window holds the entries placed above `seq - 1000`.
struct Summary {
  std::int64_t seq = 0;
  // The newest entry with a prior status.
  std::optional<Mark> changed;
  // The newest entry older than `changed` whose prior status differs from that of `changed`.
  std::optional<Mark> before;
  // The oldest "task.create" entry whose time reads as RFC 3339.
  std::optional<Mark> created;

  template <class V>
  static void describe(V& v) {
    v.record("Summary");
    v.field("seq", &Summary::seq);
    v.field("changed", &Summary::changed);
    v.field("before", &Summary::before);
    v.field("created", &Summary::created);
  }
  friend bool operator==(const Summary&, const Summary&) = default;
};

// One entry of a window, as stored.
struct WindowEntry {
  // The key of its row in `audit_log_files`.
  std::string row_timestamp;
  std::string audit_id;
  // The entry's time, as the log holds it.
  std::string timestamp;
  // Absent when no program has recorded it; `op_name` and `undo` then tell it.
  std::optional<Prior> prior;
  std::string op_name;
  std::optional<std::string> undo;
  // Whether the entry's row holds a text in each text column and bytes or NULL as undo bytes, as
  // the reader of the log requires.
  bool readable = true;
};

// A file's window: the summary its newest entry holds, or else its entries, newest first.
struct Window {
  std::optional<Summary> summary;
  std::vector<WindowEntry> entries;
};

// Reads the window of the file whose path text is `file`. The caller holds the index lock.
[[nodiscard]] Result<Window> read_window(sqlite::Connection& conn, std::string_view file);

// The summary of a window's entries (newest first, every one readable), with the prior of each
// entry that had none recorded filled in.
Summary summarize(std::vector<WindowEntry>& entries, const std::filesystem::path& file);

// The summary of a stored entry `prior` of time `timestamp`, newer than every entry of the window
// whose summary is `last`; absent when the oldest "task.create" of `last` leaves the window, or
// when `last` is not a summary this program writes (its place at the end of the 64-bit range, an
// entry outside its window), so that the entries must be read again.
std::optional<Summary> next_summary(const Summary& last, const Prior& prior,
                                    std::string_view timestamp);

// Records the prior of a new entry, and the summary of its files' windows, on the rows that
// `audit_log_files` holds for it (`files`: its changed files). The caller holds the index lock and
// has begun the transaction that stored the entry.
[[nodiscard]] Status record_entry(sqlite::Connection& conn, std::string_view audit_id,
                                  std::string_view timestamp, const std::vector<std::string>& files,
                                  const Prior& prior);

// How `fill` may read the entries of a file's window.
enum class Entries {
  // From the log, which may lack the entry a row of the files names, or hold one its reader
  // refuses.
  AsLogged,
  // From the rows of the files alone: every entry they name is in the log and reads as its
  // reader requires (a log just carried row by row, each checked), so that a file's summary is
  // made without reading its entries again.
  AllReadable,
};

// Records the priors that the log's rows lack, and the summaries of the files whose newest row
// lacks one or that had such a row, all or nothing (in the caller's transaction, if any).
[[nodiscard]] Status fill(sqlite::Connection& conn, Entries entries = Entries::AsLogged);

// `fill`, as the schema step that makes the log keep its summaries true runs it: in that step's
// transaction, so that a process killed meanwhile leaves the step to the next open. Their readers
// give the same answers without them, only slower, so a failure of its own is reported and undone
// and the step goes on; one that ended the transaction is returned.
[[nodiscard]] Status fill_at_step(sqlite::Connection& conn);

}  // namespace corvane::index::status_history
