/*
 * Lists the tasks of one epic or one sprint in two steps: the index supplies the ids, and the task
 * files supply the content. Both operations decode their input, run one shared query with their
 * own column, and pass the ids to one shared file reader. The plain form collects the tasks into a
 * JSON array, while the pretty form writes each task out as its file is read. The index lock is
 * local to the query, so a file may change or vanish before it is read; the answer then shows what
 * the file says now, or leaves the task out.
 */
#include "ops/task_query_ops.h"

#include "common/record_writer.h"
#include "common/time_text.h"
#include "index/sqlite.h"
#include "ops/task_ops.h"
#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane {
namespace task_query_ops {

// The column goes into the SQL text itself, because a placeholder can stand for a value but not
// for a column name. It must therefore stay a literal chosen by the caller, while `name` and
// `status` are bound.
Result<std::vector<EntityId>> query_task_ids(const index::IndexHandle& index,
                                             std::string_view column, const std::string& name,
                                             const std::optional<std::string>& status) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(OpError::internal("index mutex poisoned"));
  // The path names a row whose id cannot be read.
  std::string sql = fmt::format("SELECT id, path FROM tasks WHERE {} = ?1", column);
  // With a status, the text for an epic reads "SELECT id, path FROM tasks WHERE epic = ?1 AND
  // status = ?2 ORDER BY path". Two columns, each with or without a status, make four texts in
  // all, so the statement cache stays small.
  if (status) sql += " AND status = ?2";
  sql += " ORDER BY path";
  auto stmt = lock->conn().prepare_cached(sql);
  if (!stmt) {
    return std::unexpected(
        OpError::internal(fmt::format("prepare task query: {}", stmt.error().message())));
  }
  // The number of bound values must match the placeholders in the text above. SQLite treats an
  // unbound placeholder as NULL, and a comparison with NULL matches no row.
  auto bound = status ? (*stmt)->bind_all(name, *status) : (*stmt)->bind_all(name);
  if (!bound) {
    return std::unexpected(
        OpError::internal(fmt::format("query tasks: {}", bound.error().message())));
  }
  std::vector<EntityId> ids;
  // A step has three outcomes: an error ends the query, false means the rows are used up, and true
  // means a row is ready.
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) {
      return std::unexpected(
          OpError::internal(fmt::format("read row: {}", row.error().message())));
    }
    if (!*row) break;
    auto text = (*stmt)->column_strict_text(0);
    if (!text) {
      // An id that cannot be read as text fails the whole query, whereas readable text that is no
      // valid id only drops its row below. The key is taken from column 1, the path, so the order
      // of the SELECT list matters here.
      return std::unexpected(index::sqlite::derived_row_error(
          OpError::internal(fmt::format("read col: {}", text.error().message())), "tasks",
          (*stmt)->row_key({1})));
    }
    if (auto id = EntityId::parse(*text)) ids.push_back(std::move(*id));
  }
  return ids;
}

namespace {

// Reads the file of each listed task, in order, and hands `use` its metadata and path; a task
// whose file leads outside the project with its links followed, or cannot be read or parsed, is
// left out. Both forms of the lists read through here, so that they list the same tasks.
template <class Use>
void read_listed_tasks(const OpContext& ctx, const std::vector<EntityId>& ids, Use use) {
  const std::filesystem::path& root = ctx.project.root;
  // A tasks folder that leads outside the project lists nothing. With the folder checked once,
  // each file is read through no link that leads out, the folder's own included should it be
  // swapped for one meanwhile.
  if (!store::resolve_under_root(root, "tasks")) return;
  for (const EntityId& id : ids) {
    const std::filesystem::path path = parser::task_file_path(root, id);
    auto text = store::read_project_text(ctx.project.dir, path);
    // The outer test catches a failed read and the inner one a read that gave no text; both leave
    // the task out without an error.
    if (!text || !*text) continue;
    auto file = parser::parse_taskfile(**text, path);
    if (!file) continue;
    // The metadata belongs to this turn of the loop, so `use` must copy or write out what it needs
    // before it returns.
    use(file->metadata, path);
  }
}

}  // namespace

json::Value load_task_summaries(const OpContext& ctx, const std::vector<EntityId>& ids) {
  json::Value out = json::Value::array();
  read_listed_tasks(ctx, ids, [&](const TaskMetadata& m, const std::filesystem::path& path) {
    json::Value task = task_metadata_to_json(m);
    // The path is added by hand here and again in write_task_summary; both forms must spell the
    // key alike.
    task["path"] = path_text(path);
    out.push_back(std::move(task));
  });
  return out;
}

namespace {

// The key is already written when this is called, so a value must follow: an absent one becomes
// null, and the key is still shown.
template <class T>
void optional_string(json::PrettyWriter& w, const std::optional<T>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void optional_date(json::PrettyWriter& w, const std::optional<Date>& d) {
  if (d) {
    // The text object is a temporary that lives until the end of this statement, so its view must
    // not be kept beyond the call.
    w.string(date_text(*d).view());
  } else {
    w.null();
  }
}

void optional_instant(json::PrettyWriter& w, const std::optional<Instant>& t) {
  if (t) {
    w.string(offset_text(*t).view());
  } else {
    w.null();
  }
}

void strings(json::PrettyWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

// The object task_metadata_to_json gives, with its `path`, in the ascending order of its keys.
void write_task_summary(json::PrettyWriter& w, const TaskMetadata& m, std::string_view path) {
  // The keys go out in the order of these calls, so a new field needs its own key at its sorted
  // place, as "depends_on" stands before "description" because p precedes s.
  w.begin_object();
  w.key("assignees");
  strings(w, m.assignees);
  w.key("attachments");
  record::write_pretty(w, m.attachments);
  w.key("checklist");
  record::write_pretty(w, m.checklist);
  w.key("completed_at");
  optional_instant(w, m.completed_at);
  w.key("created_at");
  optional_instant(w, m.created_at);
  w.key("depends_on");
  strings(w, m.depends_on);
  w.key("description");
  optional_string(w, m.description);
  w.key("due");
  optional_date(w, m.due);
  w.key("epic");
  optional_string(w, m.epic);
  w.key("estimated_completion");
  optional_date(w, m.estimated_completion);
  w.key("extra");
  w.begin_object();
  // Extra front matter stays in an object of its own, so an extra key cannot collide with one of
  // the task's own keys.
  for (const auto& [key, value] : m.extra) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  w.key("id");
  w.string(m.id.str());
  w.key("order");
  optional_string(w, m.order);
  w.key("parent_id");
  if (m.parent_id) {
    w.string(m.parent_id->str());
  } else {
    w.null();
  }
  w.key("path");
  w.string(path);
  w.key("priority");
  w.string(record::enum_name(m.priority));
  w.key("project");
  optional_string(w, m.project);
  w.key("sprint");
  optional_string(w, m.sprint);
  w.key("start_date");
  optional_date(w, m.start_date);
  w.key("status");
  w.string(m.status.str());
  w.key("story_points");
  if (m.story_points) {
    // The braces widen the number and would refuse a narrowing conversion at compile time.
    // Presence is what is tested, so 0 points are written as 0 and not as null.
    w.number(std::uint64_t{*m.story_points});
  } else {
    w.null();
  }
  w.key("tags");
  strings(w, m.tags);
  w.key("title");
  w.string(m.title);
  w.key("updated_at");
  optional_instant(w, m.updated_at);
  w.end_object();
}

}  // namespace

void write_task_summaries(const OpContext& ctx, const std::vector<EntityId>& ids,
                          json::PrettyWriter& w) {
  // The array is opened before any file is read, so a list with no readable task still comes out
  // as an empty array.
  w.begin_array();
  read_listed_tasks(ctx, ids, [&](const TaskMetadata& m, const std::filesystem::path& path) {
    write_task_summary(w, m, path_text(path));
  });
  w.end_array();
}

}  // namespace task_query_ops

namespace {

// The ids the input asks for, in the order they are listed.
template <class Input>
Result<std::vector<EntityId>> listed_ids(const OpContext& ctx, const json::Value& input,
                                         std::string_view column, std::string Input::*name) {
  auto in = decode_input<Input>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // The member pointer lets one template serve both inputs, whose name fields differ: for an epic,
  // this expression reads `epic_name`.
  return task_query_ops::query_task_ids(ctx.index, column, (*in).*name, in->status);
}

template <class Input>
Result<json::Value> list_tasks(const OpContext& ctx, const json::Value& input,
                               std::string_view column, std::string Input::*name) {
  auto ids = listed_ids(ctx, input, column, name);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return task_query_ops::load_task_summaries(ctx, *ids);
}

template <class Input>
Status write_tasks(const OpContext& ctx, const json::Value& input, std::string_view column,
                   std::string Input::*name, json::PrettyWriter& w) {
  // The ids are fetched before the writer is touched, so bad input or a failed query returns an
  // error with nothing written.
  auto ids = listed_ids(ctx, input, column, name);
  if (!ids) return std::unexpected(std::move(ids.error()));
  task_query_ops::write_task_summaries(ctx, *ids, w);
  return {};
}

}  // namespace

json::Value TaskListByEpicOp::input_schema() const {
  return schema::root_schema<TaskListByEpicInput>();
}

Result<json::Value> TaskListByEpicOp::execute(const OpContext& ctx, json::Value input,
                                              AuditSink&) const {
  return list_tasks(ctx, input, "epic", &TaskListByEpicInput::epic_name);
}

// The column and member must be the same pair as in execute, or the two forms would list different
// tasks.
Status TaskListByEpicOp::execute_pretty(const OpContext& ctx, json::Value input,
                                        json::PrettyWriter& w) const {
  return write_tasks(ctx, input, "epic", &TaskListByEpicInput::epic_name, w);
}

json::Value TaskListBySprintOp::input_schema() const {
  return schema::root_schema<TaskListBySprintInput>();
}

Result<json::Value> TaskListBySprintOp::execute(const OpContext& ctx, json::Value input,
                                                AuditSink&) const {
  return list_tasks(ctx, input, "sprint", &TaskListBySprintInput::sprint_name);
}

Status TaskListBySprintOp::execute_pretty(const OpContext& ctx, json::Value input,
                                          json::PrettyWriter& w) const {
  return write_tasks(ctx, input, "sprint", &TaskListBySprintInput::sprint_name, w);
}

}  // namespace corvane
