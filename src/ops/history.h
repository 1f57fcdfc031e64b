#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "ops/audit.h"
#include "ops/operation_context.h"
#include "parser/task_records.h"

namespace corvane {

// One "task.update" change of a task's compared fields, reconstructed from the audit log.
struct FieldHistoryEntry {
  std::string audit_id;
  std::string op_name;
  std::string actor;
  std::string timestamp;
  std::vector<std::string> fields_changed;
  json::Value diffs;
};

namespace audit {

// The changed files of a stored audit row; a damaged list reads as empty.
std::vector<std::string> files_from_text(std::string_view text);

// The entry of a statement's current row, whose first seven columns are those of `audit_log` in
// its own order.
[[nodiscard]] Result<AuditEntry> entry_from_row(const index::sqlite::Statement& stmt);

}  // namespace audit

namespace history {

// The audit entries whose changed files hold exactly this file, newest first (the newest 1000).
[[nodiscard]] Result<std::vector<AuditEntry>> entries_for_path(const index::IndexHandle& index,
                                                               const std::filesystem::path& path);

// The audit entries of several files, each list as `entries_for_path` gives it for that file,
// under one hold of the index. The undo record is read only for entries of `undo_op` (other
// entries carry none).
[[nodiscard]] Result<std::vector<std::vector<AuditEntry>>> entries_for_paths(
    const index::IndexHandle& index, const std::vector<std::filesystem::path>& paths,
    std::string_view undo_op);

// One audit entry of a file as a lazily worked-out history needs it: everything but its undo
// record, which is read only when the entry's change is reached.
struct EntryKey {
  std::string id;
  std::string op_name;
  std::string actor;
  std::string timestamp;
  // The entry has an undo record (a BLOB) worth reading: a "task.update" with one.
  bool update_with_undo = false;
};

// The entries of several files as `entries_for_paths` (or `entries_for_path`, `undo_op` absent)
// lists them, under one hold of the index, without their undo records. Nothing when a row is not
// as the program writes it (a column of another type, entries out of time order): the full
// listing then gives the rows, or the error, exactly.
[[nodiscard]] Result<std::optional<std::vector<std::vector<EntryKey>>>> entry_keys_for_paths(
    const index::IndexHandle& index, const std::vector<std::filesystem::path>& paths,
    std::optional<std::string_view> undo_op);

// The "task.update" changes of one file, newest first, worked out one at a time as they are
// asked for: the file's entries are read from the log a few at a time (at most the newest 1000
// in all), and each prior version is read and parsed only when its change is reached, so a page
// of a long history costs what the page holds. The changes are those `field_history` gives for
// the entries `entries_for_paths` lists with the same `undo_op` (`entries_for_path` when absent).
class ChangeCursor {
 public:
  // `first` entries are read at first, twice as many each time after.
  ChangeCursor(const index::IndexHandle& index, TaskMetadata current, std::filesystem::path path,
               std::optional<std::string> undo_op, std::size_t first);

  // Reads the first entries, so that a failing listing fails before anything else is done.
  [[nodiscard]] Status prime();
  // The next change, or nothing once the entries are used up.
  [[nodiscard]] Result<std::optional<FieldHistoryEntry>> next();
  // Whether a row read was not as the program writes it (a column of another type, a time out of
  // order): the changes then stop, and only the full listing tells the rows, or the error, exactly.
  bool unusual() const { return unusual_; }

 private:
  [[nodiscard]] Status fill();

  const index::IndexHandle* index_;
  TaskMetadata base_;
  std::filesystem::path path_;
  std::string file_;
  std::optional<std::string> undo_op_;
  std::size_t chunk_;
  std::vector<EntryKey> entries_;
  std::size_t at_ = 0;
  std::size_t read_ = 0;
  bool exhausted_ = false;
  bool unusual_ = false;
  // The key in the log's order of the last entry read.
  std::string last_timestamp_;
  std::string last_id_;
};

// The "task.update" changes recorded in `entries` (one file's entries, newest first).
std::vector<FieldHistoryEntry> field_history(const TaskMetadata& current,
                                             const std::filesystem::path& path,
                                             const std::vector<AuditEntry>& entries);

// Field name -> {"from", "to"} for every compared field that differs.
json::Value diff_task_fields(const TaskMetadata& older, const TaskMetadata& newer);

// The changes made by "task.update" calls, newest first.
[[nodiscard]] Result<std::vector<FieldHistoryEntry>> task_field_history(
    const OpContext& ctx, const TaskMetadata& current, const std::filesystem::path& path);

// When the task entered its current status.
[[nodiscard]] Result<Instant> status_since(const OpContext& ctx, const TaskMetadata& current,
                                           const std::filesystem::path& path);

}  // namespace history
}  // namespace corvane
