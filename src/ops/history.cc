#include "ops/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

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

// The prior version of the task an update entry recorded, or nothing when it cannot be read.
std::optional<TaskMetadata> prior_version(const AuditEntry& e, const std::filesystem::path& path) {
  if (e.op_name != "task.update" || !e.undo_data) return std::nullopt;
  auto undo = record::from_text<UndoUpdate>(*e.undo_data);
  if (!undo) return std::nullopt;
  auto file = parser::parse_taskfile(undo->before, path);
  if (!file) return std::nullopt;
  return std::move(file->metadata);
}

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

}  // namespace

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
    json::Value diffs = diff_task_fields(*prior, base);
    if (!diffs.empty()) {
      FieldHistoryEntry h{e.id, e.op_name, e.actor, e.timestamp, {}, std::move(diffs)};
      for (const auto& [key, _] : h.diffs.items()) h.fields_changed.push_back(key);
      out.push_back(std::move(h));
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
