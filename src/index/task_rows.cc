/*
 * Replaces what the SQLite index holds for one task file: a row in tasks plus rows for its
 * assignees, checklist, tags, dependencies and wikilinks. write_task_rows clears first and then
 * inserts, and the insert counts on that, because the tasks row goes in with a plain INSERT. File
 * metadata is recorded last, after the other inserts have succeeded. An error is returned at the
 * first failing statement and no transaction is begun here, so a caller that needs all or nothing
 * must hold one around the call.
 */
#include <sqlite3.h>

#include <set>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "index/indexer.h"

namespace corvane::index {
namespace {

constexpr std::size_t kMaxWikilinkTarget = 64;

// ASCII letters, digits, underscore and hyphen only, so [[a b]] and [[a.b]] are not links: the run
// stops before the closing brackets.
bool is_link_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::optional<std::string> date_text(const std::optional<Date>& d) {
  if (!d) return std::nullopt;
  return d->to_string();
}

// Gives created_at and updated_at a text even when the front matter leaves them out.
std::string instant_or_now(const std::optional<Instant>& t, std::string_view now) {
  return t ? t->to_offset() : std::string(now);
}

std::optional<std::string> seconds_z(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return t->to_seconds_z();
}

// The extra front-matter fields as one compact JSON object. Invalid UTF-8 in a key or a text is
// written with replacement characters, so the row keeps every value.
std::optional<std::string> extra_json(const ExtraMap& extra) {
  // No extra fields gives no value rather than an empty object.
  if (extra.empty()) return std::nullopt;
  json::Value obj = json::Value::object();
  for (const auto& [key, value] : extra) obj[key] = value;
  return json::to_compact(obj);
}

}  // namespace

// Returns the next [[target]] at or after pos and moves pos past it, so repeated calls walk the
// text; the view points into text and is valid no longer than it. At the end pos is text.size(),
// and further calls return nullopt at once.
std::optional<std::string_view> next_wikilink(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    std::size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    std::size_t start = open + 2;
    std::size_t end = start;
    // No link character is a bracket, so the longest run is the only candidate at this start.
    while (end < text.size() && end - start <= kMaxWikilinkTarget && is_link_char(text[end])) ++end;
    std::size_t len = end - start;
    // The scan may run one past the limit, so a length of 65 means too long. Near the end of the
    // text substr yields fewer than two characters and the comparison fails.
    if (len >= 1 && len <= kMaxWikilinkTarget && text.substr(end, 2) == "]]") {
      pos = end + 2;
      return text.substr(start, len);
    }
    // Advances by one, not two, so overlapping brackets get a second try: in [[[a]] the opening at
    // 0 has an empty run, and the one at 1 yields a.
    pos = open + 1;
  }
  pos = text.size();
  return std::nullopt;
}

Status clear_task_rows(sqlite::Connection& conn, std::string_view id,
                       const std::filesystem::path& path) {
  // The rows other tables hold for the task.
  constexpr std::string_view kOtherRows[] = {
      "DELETE FROM task_assignees WHERE task_id = ?1",
      "DELETE FROM task_checklist WHERE task_id = ?1",
      "DELETE FROM task_tags WHERE task_id = ?1",
      "DELETE FROM dependencies WHERE task_id = ?1",
      "DELETE FROM wikilinks WHERE src_id = ?1",
  };
  if (auto s = conn.execute("DELETE FROM tasks WHERE id = ?1", id); !s) return s;
  // Removes a row stored for this path under another id, as when the id inside the file was
  // edited.
  if (auto s = conn.execute("DELETE FROM tasks WHERE path = ?1", path_text(path)); !s) return s;
  for (std::string_view sql : kOtherRows) {
    if (auto s = conn.execute(sql, id); !s) return s;
  }
  return {};
}

Status insert_task_rows(sqlite::Connection& conn, std::string_view project_name,
                        const std::filesystem::path& path, const TaskFile& task,
                        const FileStamp& file, std::string_view hash, std::string_view now) {
  const TaskMetadata& m = task.metadata;
  const std::string& id = m.id.str();
  const std::string key = path_text(path);
  // project_name is only the fallback; a project in the front matter wins.
  const std::string_view project = m.project ? std::string_view(*m.project) : project_name;
  const std::optional<std::string> due = date_text(m.due);
  const std::string created_at = instant_or_now(m.created_at, now);
  const std::string updated_at = instant_or_now(m.updated_at, now);
  const std::optional<std::string> start_date = date_text(m.start_date);
  const std::optional<std::string> estimated = date_text(m.estimated_completion);
  const std::optional<std::string> completed_at = seconds_z(m.completed_at);
  const std::optional<std::string_view> parent_id =
      m.parent_id ? std::optional<std::string_view>(m.parent_id->str()) : std::nullopt;
  const std::optional<std::string> extra = extra_json(m.extra);
  const std::optional<std::int64_t> story_points =
      m.story_points ? std::optional<std::int64_t>(*m.story_points) : std::nullopt;

  // Goes in before the tag and assignee rows because they carry its row id, which has to be read
  // before another insert changes SQLite's last insert row id.
  if (auto s = conn.execute(
          "INSERT INTO tasks (id, path, project, title, body, status, priority, due, created_at, "
          "updated_at, content_hash, order_key, extra_json, description, parent_id, story_points, "
          "start_date, estimated_completion, completed_at, sprint, epic) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
          id, key, project, m.title, task.body, m.status.str(), record::enum_name(m.priority), due,
          created_at, updated_at, hash, m.order, extra, m.description, parent_id, story_points,
          start_date, estimated, completed_at, m.sprint, m.epic);
      !s) {
    return s;
  }
  // The tag and assignee rows carry the task's update time and row id, the order lists read in.
  const std::int64_t task_row = sqlite3_last_insert_rowid(conn.raw());

  {
    std::set<std::string_view> seen;
    for (const std::string& a : m.assignees) {
      // Compared exactly, so Ann and ann both reach the insert, unlike tags.
      if (!seen.insert(a).second) continue;
      if (auto s = conn.execute(
              "INSERT OR IGNORE INTO task_assignees (task_id, assignee, updated_at, task_row) "
              "VALUES (?1, ?2, ?3, ?4)",
              id, a, updated_at, task_row);
          !s) {
        return s;
      }
    }
  }

  {
    // A hand-edited checklist may repeat an item id: the first item of an id is the one the
    // checklist operations change, so it is the one indexed. Positions stay list indexes.
    std::set<Uuid> seen;
    std::int64_t next_position = 0;
    for (const ChecklistItem& item : m.checklist) {
      // Counted before the duplicate check: ids A, A, B give A position 0 and B position 2.
      const std::int64_t position = next_position++;
      if (!seen.insert(item.id).second) continue;
      const std::string item_id = item.id.to_string();
      if (auto s = conn.execute(
              "INSERT INTO task_checklist (item_id, task_id, text, done, completed_at, position) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              item_id, id, item.text, item.done, seconds_z(item.completed_at), position);
          !s) {
        return s;
      }
    }
  }

  {
    // Owns its strings, since the lowercased text is stored nowhere else; Bug and bug become one
    // tag.
    std::set<std::string> seen;
    for (const std::string& tag : m.tags) {
      auto [it, fresh] = seen.insert(unicode::to_lower(tag));
      if (!fresh) continue;
      // Tag names are shared between tasks and clear_task_rows leaves them in place, so the name
      // may already be there.
      if (auto s = conn.execute("INSERT OR IGNORE INTO tags (name) VALUES (?1)", *it); !s) return s;
      if (auto s =
              conn.execute("INSERT OR IGNORE INTO task_tags (task_id, tag, updated_at, task_row) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           id, *it, updated_at, task_row);
          !s) {
        return s;
      }
    }
  }

  for (const std::string& dep : m.depends_on) {
    if (auto s = conn.execute(
            "INSERT OR IGNORE INTO dependencies (task_id, depends_on) VALUES (?1, ?2)", id, dep);
        !s) {
      return s;
    }
  }

  {
    std::set<std::string_view> seen;
    std::size_t pos = 0;
    while (auto target = next_wikilink(task.body, pos)) {
      // A task's link to itself makes no row, and a target linked several times is inserted once.
      if (*target == id || !seen.insert(*target).second) continue;
      if (auto s = conn.execute(
              "INSERT OR IGNORE INTO wikilinks (src_id, target_id) VALUES (?1, ?2)", id, *target);
          !s) {
        return s;
      }
    }
  }

  return upsert_files_meta(conn, path, "task", file, hash, true, std::nullopt, now);
}

Status write_task_rows(sqlite::Connection& conn, std::string_view project_name,
                       const std::filesystem::path& path, const TaskFile& task,
                       const FileStamp& file, std::string_view hash, std::string_view now) {
  if (auto s = clear_task_rows(conn, task.metadata.id.str(), path); !s) return s;
  return insert_task_rows(conn, project_name, path, task, file, hash, now);
}

}  // namespace corvane::index
