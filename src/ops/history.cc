#include "ops/history.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/joined.h"
#include "common/record.h"
#include "index/status_history.h"
#include "ops/undo.h"
#include "parser/task_file.h"

namespace corvane::history {
namespace {

// The fields a task's history leaves out of its comparison, as it always has: the id (an update
// never changes it), the times the writers keep (completed_at follows the status), the order, the
// checklist and attachments, the project and epic, and the free extra keys. Every other field of
// the record is compared.
constexpr std::array<std::string_view, 10> kUncomparedFields{
    "id",          "completed_at", "created_at", "updated_at", "order",
    "checklist",   "attachments",  "project",    "epic",       "extra"};

bool is_compared(std::string_view key) {
  return std::find(kUncomparedFields.begin(), kUncomparedFields.end(), key) ==
         kUncomparedFields.end();
}

// Adds {"from", "to"} under the key of each compared field whose values differ. The values are
// compared as they are, and encoded only when they differ.
struct DiffVisitor {
  const TaskMetadata& older;
  const TaskMetadata& newer;
  json::Value& diffs;

  template <class... A>
  void record(const A&...) {}
  template <class M, class... Mods>
  void field(std::string_view key, M TaskMetadata::*ptr, const Mods&...) {
    if (older.*ptr == newer.*ptr || !is_compared(key)) return;
    using Codec = record::detail::FieldCodec<M, Mods...>;
    diffs[std::string(key)] = json::Value{{"from", Codec::template encode<json::Value>(older.*ptr)},
                                          {"to", Codec::template encode<json::Value>(newer.*ptr)}};
  }
};

// The prior version of the task an update's undo record holds, or nothing when it cannot be read.
std::optional<TaskMetadata> prior_in(std::string_view undo_data, const std::filesystem::path& path) {
  auto undo = record::from_text<UndoUpdate>(undo_data);
  if (!undo) return std::nullopt;
  auto file = parser::parse_taskfile(undo->before, path);
  if (!file) return std::nullopt;
  return std::move(file->metadata);
}

// The prior version of the task an update entry recorded, or nothing when it cannot be read.
std::optional<TaskMetadata> prior_version(const AuditEntry& e, const std::filesystem::path& path) {
  if (e.op_name != "task.update" || !e.undo_data) return std::nullopt;
  return prior_in(*e.undo_data, path);
}

// The change an entry made, when its field diff is not empty.
std::optional<FieldHistoryEntry> change_of(const std::string& id, const std::string& op_name,
                                           const std::string& actor, const std::string& timestamp,
                                           json::Value diffs) {
  if (diffs.empty()) return std::nullopt;
  FieldHistoryEntry h{id, op_name, actor, timestamp, {}, std::move(diffs)};
  for (const auto& [key, _] : h.diffs.items()) h.fields_changed.push_back(key);
  return h;
}

// Only the newest entries of a file are read (the LIMIT of `kEntriesOfFile`).
constexpr std::size_t kMaxEntries = 1000;

// The newest entries naming one file (?1), through the log's index of changed paths; the undo
// record, large as it is, only of the entries of the operation ?2 (of every entry when ?2 is
// NULL). The index holds the log's order, so no entry but those returned is read.
constexpr std::string_view kEntriesOfFile =
    "SELECT a.id, a.op_name, a.actor, a.params_hash, a.timestamp, a.files_changed, "
    "CASE WHEN ?2 IS NULL OR a.op_name = ?2 THEN a.undo_data END "
    "FROM audit_log_files f CROSS JOIN audit_log a ON a.id = f.audit_id WHERE f.path = ?1 "
    "ORDER BY f.timestamp DESC, f.audit_id DESC LIMIT 1000";

[[nodiscard]] Result<std::vector<AuditEntry>> entries_of_file(
    index::sqlite::Connection& conn, const std::string& file, std::optional<std::string_view> undo_op) {
  auto stmt = conn.prepare_cached(kEntriesOfFile);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = (*stmt)->bind_all(file, undo_op); !ok) return std::unexpected(ok.error());
  std::vector<AuditEntry> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto entry = audit::entry_from_row(**stmt);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// The same rows as `kEntriesOfFile` without their undo records: the kind of the record instead
// (the kind alone reads no more of a row than its front), and whether the two columns left out
// hold text, as the full listing requires; then the row's key in the log's order. At most ?2
// rows; in the second form only those after the key (?3, ?4).
constexpr std::string_view kEntryKeysOfFileRows =
    "SELECT a.id, a.op_name, a.actor, a.timestamp, "
    "typeof(a.params_hash) = 'text' AND typeof(a.files_changed) = 'text', typeof(a.undo_data), "
    "f.timestamp, f.audit_id "
    "FROM audit_log_files f CROSS JOIN audit_log a ON a.id = f.audit_id WHERE f.path = ?1 ";
constexpr std::string_view kAfterEntryKey = "AND (f.timestamp, f.audit_id) < (?3, ?4) ";
constexpr std::string_view kEntryKeysNewestFirst =
    "ORDER BY f.timestamp DESC, f.audit_id DESC LIMIT ?2";
constexpr std::string_view kEntryKeysOfFile =
    Joined<kEntryKeysOfFileRows, kEntryKeysNewestFirst>::text;
constexpr std::string_view kEntryKeysOfFileAfter =
    Joined<kEntryKeysOfFileRows, kAfterEntryKey, kEntryKeysNewestFirst>::text;

constexpr std::string_view kUndoOfEntry = "SELECT undo_data FROM audit_log WHERE id = ?1";

// Keys of one file's entries, as read.
struct KeyChunk {
  std::vector<EntryKey> keys;
  std::size_t rows = 0;
  bool usual = true;
  std::string last_timestamp;
  std::string last_id;
};

// At most `limit` keys of one file's entries, after the given key in the log's order when there
// is one.
[[nodiscard]] Result<KeyChunk> entry_keys_of_file(index::sqlite::Connection& conn,
                                                  const std::string& file,
                                                  const std::optional<std::string>& undo_op,
                                                  std::int64_t limit, const std::string* after_ts,
                                                  const std::string* after_id) {
  auto stmt = conn.prepare_cached(after_ts ? kEntryKeysOfFileAfter : kEntryKeysOfFile);
  if (!stmt) return std::unexpected(stmt.error());
  Status bound = after_ts ? (*stmt)->bind_all(file, limit, *after_ts, *after_id)
                          : (*stmt)->bind_all(file, limit);
  if (!bound) return std::unexpected(bound.error());
  KeyChunk out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++out.rows;
    if (!out.usual) continue;
    sqlite3_stmt* raw = (*stmt)->raw();
    for (int col = 0; col < 4; ++col) {
      out.usual = out.usual && sqlite3_column_type(raw, col) == SQLITE_TEXT;
    }
    out.usual = out.usual && (*stmt)->column_int64(4) == 1 &&
                sqlite3_column_type(raw, 6) == SQLITE_TEXT &&
                sqlite3_column_type(raw, 7) == SQLITE_TEXT;
    if (!out.usual) continue;
    EntryKey k{std::string((*stmt)->column_text(0)), std::string((*stmt)->column_text(1)),
               std::string((*stmt)->column_text(2)), std::string((*stmt)->column_text(3))};
    const std::string_view undo_type = (*stmt)->column_text(5);
    // The full listing reads the undo record of these entries, and fails on one that is neither a
    // BLOB nor NULL.
    if (!undo_op || k.op_name == *undo_op) {
      out.usual = out.usual && (undo_type == "blob" || undo_type == "null");
    }
    // The feed takes the entries as newest first by the time they carry, which is the time of
    // their row under the file, as the program writes it.
    out.usual = out.usual && (*stmt)->column_text(6) == k.timestamp;
    k.update_with_undo = k.op_name == "task.update" && undo_type == "blob";
    out.last_timestamp = std::string((*stmt)->column_text(6));
    out.last_id = std::string((*stmt)->column_text(7));
    out.keys.push_back(std::move(k));
  }
  return out;
}

// The undo record of one entry; nothing when the entry has none (or is gone).
[[nodiscard]] Result<std::optional<std::string>> undo_of(const index::IndexHandle& index,
                                                         const std::string& id) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = lock->conn().prepare_cached(kUndoOfEntry);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = (*stmt)->bind_all(id); !ok) return std::unexpected(ok.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  // The statement goes back to the cache reset, holding no read of the log.
  return (*stmt)->column_strict_optional_blob(0);
}

}  // namespace

Result<std::optional<std::vector<std::vector<EntryKey>>>> entry_keys_for_paths(
    const index::IndexHandle& index, const std::vector<std::filesystem::path>& paths,
    std::optional<std::string_view> undo_op) {
  std::vector<std::vector<EntryKey>> out;
  out.reserve(paths.size());
  if (paths.empty()) return out;
  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  const std::optional<std::string> op =
      undo_op ? std::optional<std::string>(*undo_op) : std::nullopt;
  for (const std::filesystem::path& path : paths) {
    auto chunk = entry_keys_of_file(lock->conn(), path_text(path), op,
                                    static_cast<std::int64_t>(kMaxEntries), nullptr, nullptr);
    if (!chunk) return std::unexpected(chunk.error());
    if (!chunk->usual) return std::nullopt;
    out.push_back(std::move(chunk->keys));
  }
  return out;
}

ChangeCursor::ChangeCursor(const index::IndexHandle& index, TaskMetadata current,
                           std::filesystem::path path, std::optional<std::string> undo_op,
                           std::size_t first)
    : index_(&index),
      base_(std::move(current)),
      path_(std::move(path)),
      file_(path_text(path_)),
      undo_op_(std::move(undo_op)),
      chunk_(std::clamp<std::size_t>(first, 1, kMaxEntries)) {}

Status ChangeCursor::fill() {
  const std::size_t n = std::min(chunk_, kMaxEntries - read_);
  chunk_ *= 2;
  const bool after = read_ > 0;
  Result<KeyChunk> chunk = [&]() -> Result<KeyChunk> {
    auto lock = index_->lock();
    if (!lock) return std::unexpected(lock.error());
    return entry_keys_of_file(lock->conn(), file_, undo_op_, static_cast<std::int64_t>(n),
                              after ? &last_timestamp_ : nullptr, after ? &last_id_ : nullptr);
  }();
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  read_ += chunk->rows;
  exhausted_ = chunk->rows < n || read_ >= kMaxEntries;
  at_ = 0;
  entries_.clear();
  if (!chunk->usual) {
    unusual_ = true;
    exhausted_ = true;
    return {};
  }
  entries_ = std::move(chunk->keys);
  last_timestamp_ = std::move(chunk->last_timestamp);
  last_id_ = std::move(chunk->last_id);
  return {};
}

Status ChangeCursor::prime() {
  if (read_ > 0 || exhausted_) return {};
  return fill();
}

Result<std::optional<FieldHistoryEntry>> ChangeCursor::next() {
  for (;;) {
    if (at_ == entries_.size()) {
      if (exhausted_) return std::optional<FieldHistoryEntry>{};
      if (auto ok = fill(); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    const EntryKey& e = entries_[at_++];
    if (!e.update_with_undo) continue;
    auto undo = undo_of(*index_, e.id);
    if (!undo) return std::unexpected(undo.error());
    if (!*undo) continue;
    auto prior = prior_in(**undo, path_);
    if (!prior) continue;
    json::Value diffs = diff_task_fields(*prior, base_);
    base_ = std::move(*prior);
    if (auto h = change_of(e.id, e.op_name, e.actor, e.timestamp, std::move(diffs))) return h;
  }
}

Result<std::vector<AuditEntry>> entries_for_path(const index::IndexHandle& index,
                                                 const std::filesystem::path& path) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  return entries_of_file(lock->conn(), path_text(path), std::nullopt);
}

Result<std::vector<std::vector<AuditEntry>>> entries_for_paths(
    const index::IndexHandle& index, const std::vector<std::filesystem::path>& paths,
    std::string_view undo_op) {
  std::vector<std::vector<AuditEntry>> out;
  out.reserve(paths.size());
  if (paths.empty()) return out;
  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  for (const std::filesystem::path& path : paths) {
    auto entries = entries_of_file(lock->conn(), path_text(path), undo_op);
    if (!entries) return std::unexpected(entries.error());
    out.push_back(std::move(*entries));
  }
  return out;
}

json::Value diff_task_fields(const TaskMetadata& a, const TaskMetadata& b) {
  json::Value diffs = json::Value::object();
  DiffVisitor v{a, b, diffs};
  TaskMetadata::describe(v);
  return diffs;
}

std::vector<FieldHistoryEntry> field_history(const TaskMetadata& current,
                                             const std::filesystem::path& path,
                                             const std::vector<AuditEntry>& entries) {
  std::vector<FieldHistoryEntry> out;
  TaskMetadata base = current;
  for (const AuditEntry& e : entries) {
    auto prior = prior_version(e, path);
    if (!prior) continue;
    if (auto h = change_of(e.id, e.op_name, e.actor, e.timestamp, diff_task_fields(*prior, base))) {
      out.push_back(std::move(*h));
    }
    base = std::move(*prior);
  }
  return out;
}

Result<std::vector<FieldHistoryEntry>> task_field_history(const OpContext& ctx,
                                                          const TaskMetadata& current,
                                                          const std::filesystem::path& path) {
  auto entries = entries_for_path(ctx.index, path);
  if (!entries) return std::unexpected(entries.error());
  return field_history(current, path, *entries);
}

Result<Instant> status_since(const OpContext& ctx, const TaskMetadata& current,
                             const std::filesystem::path& path) {
  namespace sh = index::status_history;
  Result<sh::Window> window = [&]() -> Result<sh::Window> {
    auto lock = ctx.index.lock();
    if (!lock) return std::unexpected(lock.error());
    return sh::read_window(lock->conn(), path_text(path));
  }();
  if (!window) return std::unexpected(std::move(window.error()));
  for (const sh::WindowEntry& e : window->entries) {
    if (!e.readable) {
      return std::unexpected(OpError::index(
          fmt::format("audit entry {} does not hold the columns of an entry", e.audit_id)));
    }
  }
  const sh::Summary summary =
      window->summary ? std::move(*window->summary) : sh::summarize(window->entries, path);
  // The newest entry whose prior status differs from the current one: the newest with a prior
  // status, or else the newest older one whose prior status differs from that.
  const sh::Mark* left = nullptr;
  if (summary.changed) {
    left = summary.changed->status != current.status.str()
               ? &*summary.changed
               : (summary.before ? &*summary.before : nullptr);
  }
  if (left != nullptr) {
    auto t = Instant::parse_rfc3339(left->timestamp);
    return t ? *t : Instant::now();
  }
  if (summary.created) {
    if (auto t = Instant::parse_rfc3339(summary.created->timestamp)) return *t;
  }
  if (current.created_at) return *current.created_at;
  if (current.updated_at) return *current.updated_at;
  return Instant::now();
}

}  // namespace corvane::history
