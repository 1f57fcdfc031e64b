#include "ops/history.h"

#include <algorithm>
#include <unordered_map>

#include "ops/undo.h"
#include "parser/task_file.h"

namespace corvane::history {
namespace {

json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value optional_date(const std::optional<Date>& d) {
  return d ? json::Value(d->to_string()) : json::Value(nullptr);
}

json::Value text_list(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The prior version of the task an update entry recorded, or nothing when it cannot be read.
std::optional<TaskMetadata> prior_version(const AuditEntry& e, const std::filesystem::path& path) {
  if (e.op_name != "task.update" || !e.undo_data) return std::nullopt;
  auto undo = record::from_text<UndoUpdate>(*e.undo_data);
  if (!undo) return std::nullopt;
  auto file = task::parse_taskfile(undo->before, path);
  if (!file) return std::nullopt;
  return std::move(file->metadata);
}

// The most entries mentioning one file that a history looks at.
constexpr std::size_t kEntriesPerPath = 1000;

// One file of a shared pass.
struct PassTarget {
  std::string text;            // the path as files_changed holds it
  std::size_t seen = 0;        // rows so far whose stored list holds its quoted form
  std::size_t last_row = 0;    // the row that last counted toward `seen`, from 1
};

}  // namespace

Result<std::vector<AuditEntry>> entries_for_path(const index::IndexHandle& index,
                                                 const std::filesystem::path& path) {
  const std::string text = path_text(path);
  std::vector<AuditEntry> rows;
  {
    auto lock = index.lock();
    if (!lock) return std::unexpected(lock.error());
    AuditQuery q;
    q.file = text;
    auto listed = audit::list_entries(lock->conn(), q, 1000, 0);
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
  }
  // The text match can also hit a longer string that ends with this one's JSON form; keep only
  // the entries that name this exact file.
  std::erase_if(rows, [&](const AuditEntry& e) {
    return std::find(e.files_changed.begin(), e.files_changed.end(), text) == e.files_changed.end();
  });
  return rows;
}

Result<std::vector<std::vector<AuditEntry>>> entries_for_paths(
    const index::IndexHandle& index, const std::vector<std::filesystem::path>& paths,
    std::string_view undo_op) {
  std::vector<std::vector<AuditEntry>> out(paths.size());
  if (paths.empty()) return out;
  std::vector<PassTarget> targets(paths.size());
  // A file's row matches where its JSON string, quotes included, appears in the row's stored list
  // (what the single look-up's `instr` tests). Every such place starts and ends at a '"', so each
  // '"' of a row is tried as the start of every quoted length there is.
  std::vector<std::string> quoted(paths.size());
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_quoted;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    targets[i].text = path_text(paths[i]);
    quoted[i] = json::to_compact(json::Value(targets[i].text));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    by_quoted[quoted[i]].push_back(i);
    lengths.push_back(quoted[i].size());
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  sqlite::Connection& conn = lock->conn();
  auto stmt = conn.prepare(
      "SELECT files_changed, id, op_name, actor, params_hash, timestamp FROM audit_log "
      "ORDER BY timestamp DESC, id DESC");
  if (!stmt) return std::unexpected(stmt.error());
  std::size_t open = by_quoted.size();
  std::size_t row_number = 0;
  std::vector<std::size_t> hits;
  // (file, entry) of the kept entries whose undo record is wanted.
  std::vector<std::pair<std::size_t, std::size_t>> wanted;
  while (open > 0) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++row_number;
    const std::string_view files = stmt->column_text(0);
    hits.clear();
    for (std::size_t at = files.find('"'); at != std::string_view::npos;
         at = files.find('"', at + 1)) {
      for (std::size_t len : lengths) {
        if (len > files.size() - at) break;
        if (files[at + len - 1] != '"') continue;
        auto found = by_quoted.find(files.substr(at, len));
        if (found == by_quoted.end()) continue;
        PassTarget& first = targets[found->second.front()];
        if (first.last_row == row_number || first.seen == kEntriesPerPath) continue;
        first.last_row = row_number;
        if (++first.seen == kEntriesPerPath) --open;
        hits.insert(hits.end(), found->second.begin(), found->second.end());
      }
    }
    if (hits.empty()) continue;
    // The look-up's text match can also hit a longer path whose JSON string ends with this one's;
    // only the entries that name the exact file are kept.
    const std::vector<std::string> listed = audit::files_from_text(files);
    std::optional<AuditEntry> entry;
    for (std::size_t i : hits) {
      if (std::find(listed.begin(), listed.end(), targets[i].text) == listed.end()) continue;
      if (!entry) {
        entry.emplace();
        std::string* fields[] = {&entry->id, &entry->op_name, &entry->actor, &entry->params_hash,
                                 &entry->timestamp};
        for (int c = 0; c < 5; ++c) {
          auto text = stmt->column_strict_text(c + 1);
          if (!text) return std::unexpected(text.error());
          *fields[c] = std::move(*text);
        }
        entry->files_changed = listed;
      }
      if (entry->op_name == undo_op) wanted.emplace_back(i, out[i].size());
      out[i].push_back(*entry);
    }
  }
  if (open == 0) (void)stmt->rewind();

  // The undo records, large as they are, only for the entries kept.
  auto undo = conn.prepare_cached("SELECT undo_data FROM audit_log WHERE id = ?1");
  if (!undo) return std::unexpected(undo.error());
  for (auto [i, k] : wanted) {
    AuditEntry& e = out[i][k];
    if (auto ok = (*undo)->bind_all(e.id); !ok) return std::unexpected(ok.error());
    auto row = (*undo)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto data = (*undo)->column_strict_optional_blob(0);
    if (!data) return std::unexpected(data.error());
    e.undo_data = std::move(*data);
    if (auto ok = (*undo)->rewind(); !ok) return std::unexpected(ok.error());
  }
  return out;
}

json::Value diff_task_fields(const TaskMetadata& a, const TaskMetadata& b) {
  json::Value diffs = json::Value::object();
  auto add = [&](const char* key, json::Value from, json::Value to) {
    if (from == to) return;
    diffs[key] = json::Value{{"from", std::move(from)}, {"to", std::move(to)}};
  };
  add("title", a.title, b.title);
  add("description", optional_text(a.description), optional_text(b.description));
  add("status", a.status.str(), b.status.str());
  add("priority", std::string(record::enum_name(a.priority)), std::string(record::enum_name(b.priority)));
  add("story_points", a.story_points ? json::Value(*a.story_points) : json::Value(nullptr),
      b.story_points ? json::Value(*b.story_points) : json::Value(nullptr));
  add("parent_id", a.parent_id ? json::Value(a.parent_id->str()) : json::Value(nullptr),
      b.parent_id ? json::Value(b.parent_id->str()) : json::Value(nullptr));
  add("due", optional_date(a.due), optional_date(b.due));
  add("start_date", optional_date(a.start_date), optional_date(b.start_date));
  add("estimated_completion", optional_date(a.estimated_completion),
      optional_date(b.estimated_completion));
  add("tags", text_list(a.tags), text_list(b.tags));
  add("assignees", text_list(a.assignees), text_list(b.assignees));
  add("depends_on", text_list(a.depends_on), text_list(b.depends_on));
  add("sprint", optional_text(a.sprint), optional_text(b.sprint));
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
  auto entries = entries_for_path(ctx.index, path);
  if (!entries) return std::unexpected(entries.error());
  std::optional<Instant> created;
  for (const AuditEntry& e : *entries) {
    if (e.op_name == "task.create") {
      if (auto t = Instant::parse_rfc3339(e.timestamp)) created = *t;
      continue;
    }
    auto prior = prior_version(e, path);
    if (!prior) continue;
    if (prior->status.str() != current.status.str()) {
      auto t = Instant::parse_rfc3339(e.timestamp);
      return t ? *t : Instant::now();
    }
  }
  if (created) return *created;
  if (current.created_at) return *current.created_at;
  if (current.updated_at) return *current.updated_at;
  return Instant::now();
}

}  // namespace corvane::history
