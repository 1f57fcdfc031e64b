/*
 * Builds audit entries, stores them as rows of `audit_log` and reads them back newest first under
 * optional filters. `make` fills an entry in memory. `insert_entry` writes it and then records,
 * for the files it touched, what the entry tells of the task's status, so the two steps need the
 * one transaction the caller has begun. `list_entries` assembles a SELECT from the filters that
 * are set and passes each row through `entry_from_row`, which reads columns by their position in
 * that SELECT. The changed files travel as a JSON array in a single text column.
 */
#include "ops/audit.h"

#include <algorithm>
#include <string_view>

#include "common/time.h"
#include "common/uuid.h"
#include "index/status_history.h"
#include "ops/history.h"

namespace corvane {

AuditEntry AuditEntry::make(std::string op_name, const Actor& actor, std::string params_hash,
                            std::vector<std::string> files_changed,
                            std::optional<std::string> undo_data,
                            std::optional<std::string> prior_status) {
  AuditEntry e;
  // A version 7 id starts with its creation time, which makes it a fitting second sort key in
  // `list_entries`.
  e.id = Uuid::now_v7().to_string();
  e.op_name = std::move(op_name);
  e.actor = actor.audit_label();
  e.params_hash = std::move(params_hash);
  e.timestamp = Instant::now().to_offset();
  e.files_changed = std::move(files_changed);
  e.undo_data = std::move(undo_data);
  e.prior_status = std::move(prior_status);
  return e;
}

namespace audit {

Status insert_entry(index::sqlite::Connection& conn, const AuditEntry& entry) {
  json::Value files = json::Value::array();
  for (const auto& f : entry.files_changed) files.push_back(f);
  const std::string files_text = json::to_compact(files);
  auto stmt = conn.prepare(
      "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, files_changed, "
      "undo_data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return std::unexpected(stmt.error());
  // The branches differ only in the last value bound: undo data is stored as a blob, and its
  // absence as SQL NULL.
  Status stored =
      entry.undo_data
          ? stmt->execute(entry.id, entry.op_name, entry.actor, entry.params_hash, entry.timestamp,
                          files_text, index::sqlite::Blob{*entry.undo_data})
          : stmt->execute(entry.id, entry.op_name, entry.actor, entry.params_hash, entry.timestamp,
                          files_text, index::sqlite::Null{});
  // An entry without files has no file rows to carry a status, and returning here also keeps
  // `front()` below off an empty vector.
  if (!stored || entry.files_changed.empty()) return stored;
  // The insert trigger has added the entry under each of its files; what it says of the task's
  // status goes with those rows, so that the task's reads need not decode its undo record. The
  // status an update's operation read is the one that record's earlier text gives.
  const index::status_history::Prior prior =
      entry.prior_status && entry.op_name == "task.update" && entry.undo_data
          ? index::status_history::Prior{index::status_history::Prior::Kind::Status,
                                         *entry.prior_status}
          : index::status_history::prior_of(entry.op_name, entry.undo_data,
                                            std::filesystem::path(entry.files_changed.front()));
  // A failure here comes after the audit row has gone in, so only the caller's rollback takes that
  // row out again.
  return index::status_history::record_entry(conn, entry.id, entry.timestamp, entry.files_changed,
                                             prior);
}

// Gives an empty list, not an error, for text that is not JSON or not an array. One item that is
// not a string discards the items before it too: `["a.md", 3]` yields nothing.
std::vector<std::string> files_from_text(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  for (const auto& item : *v) {
    // A damaged list is shown as empty rather than failing the whole listing.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// Builds a LIKE pattern that finds the path anywhere in the stored JSON text, so part of a path
// matches as well. JSON writes a backslash as two, so the pattern doubles it: `a\b` becomes
// `%a\\b%`.
std::string path_pattern(std::string_view path) {
  std::string p = "%";
  for (char c : path) {
    if (c == '\\') p += "\\\\";
    else p.push_back(c);
  }
  p += "%";
  return p;
}

}  // namespace

// The column numbers follow the SELECT in `list_entries`; a change to one needs the same change in
// the other. `prior_status` stays unset, as the log has no column for it.
Result<AuditEntry> entry_from_row(const index::sqlite::Statement& stmt) {
  auto id = stmt.column_strict_text(0);
  auto op = stmt.column_strict_text(1);
  auto actor = stmt.column_strict_text(2);
  auto hash = stmt.column_strict_text(3);
  auto ts = stmt.column_strict_text(4);
  auto files = stmt.column_strict_text(5);
  auto undo = stmt.column_strict_optional_blob(6);
  // All six results are checked before any is dereferenced, and the error returned is that of the
  // first failing column.
  for (auto* r : {&id, &op, &actor, &hash, &ts, &files}) {
    if (!*r) return std::unexpected(r->error());
  }
  if (!undo) return std::unexpected(undo.error());
  AuditEntry e;
  e.id = std::move(*id);
  e.op_name = std::move(*op);
  e.actor = std::move(*actor);
  e.params_hash = std::move(*hash);
  e.timestamp = std::move(*ts);
  e.files_changed = files_from_text(*files);
  e.undo_data = std::move(*undo);
  return e;
}

Result<std::vector<AuditEntry>> list_entries(index::sqlite::Connection& conn, const AuditQuery& query,
                                             std::optional<std::uint64_t> limit,
                                             std::optional<std::uint64_t> offset) {
  std::string sql =
      "SELECT id, op_name, actor, params_hash, timestamp, files_changed, undo_data FROM audit_log";
  // Every condition is a literal, so views are enough.
  std::vector<std::string_view> conditions;
  // Values are bound by position, so each filter must push its condition and its value together
  // and in the same order.
  std::vector<std::string> params;
  if (query.actor) {
    conditions.push_back("actor = ?");
    params.push_back(*query.actor);
  }
  if (query.op_name) {
    conditions.push_back("op_name = ?");
    params.push_back(*query.op_name);
  }
  // Both time bounds are inclusive and are bound as text, so they should be written in the same
  // form as the stored timestamps.
  if (query.since) {
    conditions.push_back("timestamp >= ?");
    params.push_back(*query.since);
  }
  if (query.until) {
    conditions.push_back("timestamp <= ?");
    params.push_back(*query.until);
  }
  if (query.path) {
    conditions.push_back("files_changed LIKE ?");
    params.push_back(path_pattern(*query.path));
  }
  // With only an actor and a path set, this adds ` WHERE actor = ? AND files_changed LIKE ?`.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  // The id settles the order of rows with equal timestamps, which keeps pages taken by offset from
  // overlapping while the table is unchanged.
  sql += " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?";

  std::uint64_t lim = limit.value_or(100);
  // A limit of 0 becomes 1 and 5000 becomes 1000; no limit at all means 100.
  lim = std::clamp<std::uint64_t>(lim, 1, 1000);
  const std::uint64_t off = offset.value_or(0);

  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->rewind(); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1. With two filters set they take 1 and 2, the limit takes 3
    // and the offset 4.
    if (auto ok = stmt->bind_at(static_cast<int>(i + 1), params[i]); !ok) return std::unexpected(ok.error());
  }
  const int n = static_cast<int>(params.size());
  if (auto ok = stmt->bind_at(n + 1, static_cast<std::int64_t>(lim)); !ok) return std::unexpected(ok.error());
  // Offsets beyond the signed range are clamped; no table holds that many rows.
  const auto off64 = static_cast<std::int64_t>(std::min<std::uint64_t>(off, INT64_MAX));
  if (auto ok = stmt->bind_at(n + 2, off64); !ok) return std::unexpected(ok.error());

  std::vector<AuditEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto e = entry_from_row(*stmt);
    // A row that cannot be read fails the whole listing, and the entries gathered so far are
    // dropped.
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace audit
}  // namespace corvane
