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

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text between the '%'s of the listing's LIKE pattern for a path, ASCII case folded.
std::string like_body(std::string_view path) {
  std::string p;
  for (char c : path) {
    if (c == '\\') p += "\\\\";
    else p.push_back(fold(c));
  }
  return p;
}

// Whether the LIKE body `body` ('_' one UTF-8 character, every other byte itself) matches the
// folded text just before byte `end`.
bool matches_before(std::string_view text, std::size_t end, std::string_view body) {
  std::size_t t = end;
  for (std::size_t i = body.size(); i-- > 0;) {
    if (t == 0) return false;
    --t;
    if (body[i] == '_') {
      while (t > 0 && (static_cast<unsigned char>(text[t]) & 0xC0) == 0x80) --t;
    } else if (text[t] != body[i]) {
      return false;
    }
  }
  return true;
}

// One file of a shared pass. A file's LIKE body ends with ".md", so every place it matches a
// row's text ends at a ".md" there; its tail after the last '_' is looked up at each of those.
struct PassTarget {
  std::string text;  // the path as files_changed holds it
  std::string body;
  std::size_t tail = 0;
  std::size_t seen = 0;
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
  std::vector<PassTarget> targets(paths.size());
  // Tail length -> folded tail -> targets.
  std::unordered_map<std::size_t, std::unordered_map<std::string, std::vector<std::size_t>>> tails;
  std::vector<std::size_t> on_their_own;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PassTarget& t = targets[i];
    t.text = path_text(paths[i]);
    t.body = like_body(t.text);
    // The single lookups match the exact path inside the stored list and count only its own
    // entries toward their cap; the pattern pass below cannot yet, so every file is looked up alone.
    if (true) {
      on_their_own.push_back(i);
      continue;
    }
    const std::size_t last_any = t.body.rfind('_');
    t.tail = last_any == std::string::npos ? t.body.size() : t.body.size() - last_any - 1;
    tails[t.tail][t.body.substr(t.body.size() - t.tail)].push_back(i);
  }

  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  sqlite::Connection& conn = lock->conn();
  for (std::size_t i : on_their_own) {
    AuditQuery q;
    q.file = targets[i].text;
    auto listed = audit::list_entries(conn, q, kEntriesPerPath, 0);
    if (!listed) return std::unexpected(listed.error());
    out[i] = std::move(*listed);
    std::erase_if(out[i], [&](const AuditEntry& e) {
      return std::find(e.files_changed.begin(), e.files_changed.end(), targets[i].text) ==
             e.files_changed.end();
    });
    for (AuditEntry& e : out[i]) {
      if (e.op_name != undo_op) e.undo_data.reset();
    }
  }
  if (tails.empty()) return out;

  auto stmt = conn.prepare(
      "SELECT id, op_name, actor, timestamp, files_changed FROM audit_log "
      "ORDER BY timestamp DESC, id DESC");
  if (!stmt) return std::unexpected(stmt.error());
  std::size_t open = paths.size() - on_their_own.size();
  std::string folded;
  std::vector<std::size_t> hits;
  // (file, entry) of the kept entries whose undo record is wanted.
  std::vector<std::pair<std::size_t, std::size_t>> wanted;
  while (open > 0) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::string_view files = stmt->column_text(4);
    folded.assign(files);
    for (char& c : folded) c = fold(c);
    hits.clear();
    for (std::size_t at = folded.find(".md"); at != std::string::npos;
         at = folded.find(".md", at + 1)) {
      const std::size_t end = at + 3;
      for (const auto& [len, by_tail] : tails) {
        if (len > end) continue;
        auto found = by_tail.find(folded.substr(end - len, len));
        if (found == by_tail.end()) continue;
        for (std::size_t i : found->second) {
          const PassTarget& t = targets[i];
          if (std::find(hits.begin(), hits.end(), i) != hits.end()) continue;
          if (matches_before(folded, end - len,
                             std::string_view(t.body).substr(0, t.body.size() - len))) {
            hits.push_back(i);
          }
        }
      }
    }
    if (hits.empty()) continue;
    std::optional<std::vector<std::string>> listed;
    for (std::size_t i : hits) {
      PassTarget& t = targets[i];
      if (t.seen == kEntriesPerPath) continue;
      if (++t.seen == kEntriesPerPath) --open;
      if (!listed) listed = audit::files_from_text(files);
      if (std::find(listed->begin(), listed->end(), t.text) == listed->end()) continue;
      AuditEntry e;
      e.id = std::string(stmt->column_text(0));
      e.op_name = std::string(stmt->column_text(1));
      e.actor = std::string(stmt->column_text(2));
      e.timestamp = std::string(stmt->column_text(3));
      e.files_changed = *listed;
      if (e.op_name == undo_op) wanted.emplace_back(i, out[i].size());
      out[i].push_back(std::move(e));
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
