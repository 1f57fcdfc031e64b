#include "ops/task_ops.h"

#include <algorithm>
#include <array>

#include "ops/history.h"
#include "ops/planning.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "settings/settings.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane {
namespace {

using mutation::FileChange;
using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

// The front-matter keys the task reader claims for named fields; an extra key of the same name
// would be written twice and leave a file that no longer parses.
constexpr std::array<std::string_view, 23> kReservedTaskKeys{
    "id",           "title",       "description", "status",     "priority",
    "story_points", "parent_id",   "due",         "start_date", "estimated_completion",
    "completed_at", "order",       "tags",        "assignees",  "depends_on",
    "checklist",    "attachments", "project",     "sprint",     "epic",
    "created_at",   "updated_at",  "assigned_to"};

std::filesystem::path task_rel_path(const EntityId& id) {
  return std::filesystem::path("tasks") / (id.str() + ".md");
}

// The local user's id, when settings with an identity can be read.
std::optional<std::string> my_identity() {
  auto s = settings::AppSettings::load();
  if (!s || !s->me) return std::nullopt;
  return s->me->id;
}

// Puts the local user first among the assignees unless they are already there.
void assign_me(std::vector<std::string>& assignees) {
  auto me = my_identity();
  if (!me) return;
  if (std::find(assignees.begin(), assignees.end(), *me) != assignees.end()) return;
  assignees.insert(assignees.begin(), std::move(*me));
}

// An invalid parent would be written as given and make the task file unreadable.
Status check_parent_id(const std::optional<EntityId>& parent) {
  if (!parent) return {};
  auto ok = EntityId::parse(parent->str());
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

Status check_extra_keys(const std::optional<std::map<std::string, json::Value>>& extra) {
  if (!extra) return {};
  for (const auto& [key, value] : *extra) {
    if (value.is_null()) continue;
    if (std::find(kReservedTaskKeys.begin(), kReservedTaskKeys.end(), key) !=
        kReservedTaskKeys.end()) {
      return std::unexpected(
          OpError::internal(fmt::format("extra key `{}` is a reserved task field", key)));
    }
  }
  return {};
}

json::Value id_and_path(const std::string& id, const std::filesystem::path& path) {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["path"] = path_text(path);
  return out;
}

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value date_or_null(const std::optional<Date>& d) {
  return d ? json::Value(d->to_string()) : json::Value(nullptr);
}

json::Value instant_or_null(const std::optional<Instant>& t) {
  return t ? json::Value(t->to_offset()) : json::Value(nullptr);
}

template <class T>
json::Value list_of(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(record::to_value(item));
  return out;
}

// Whole seconds from `since` to `now`, the fraction dropped, never negative.
std::uint64_t seconds_between(const Instant& since, const Instant& now) {
  std::int64_t secs = now.secs - since.secs;
  if (now.nanos < since.nanos) --secs;
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

Status ensure_status_in_workflow(const std::filesystem::path& root,
                                 const std::optional<TaskStatus>& status) {
  if (!status) return {};
  auto project = Project::load(root);
  if (!project) return std::unexpected(std::move(project.error()));
  if (project->status_ids().contains(status->str())) return {};
  return std::unexpected(OpError::internal(fmt::format(
      "unknown status `{}` \u2014 it is not in this project's workflow", status->str())));
}

TaskFile new_task_metadata(const TaskCreateInput& in, const EntityId& id) {
  const Instant now = Instant::now();
  TaskFile f;
  TaskMetadata& m = f.metadata;
  m.id = id;
  m.title = in.title;
  m.description = in.description;
  m.status = in.status.value_or(TaskStatus());
  m.priority = in.priority.value_or(TaskPriority::Medium);
  m.story_points = in.story_points;
  m.parent_id = in.parent_id;
  m.due = in.due;
  m.start_date = in.start_date;
  m.estimated_completion = in.estimated_completion;
  m.tags = in.tags;
  m.assignees = in.assignees;
  if (in.assign_me) assign_me(m.assignees);
  m.depends_on = in.depends_on;
  m.sprint = in.sprint;
  m.epic = in.epic;
  m.created_at = now;
  m.updated_at = now;
  f.body = in.body;
  return f;
}

Result<std::uint64_t> next_task_number(const std::filesystem::path& root, std::uint64_t counter) {
  return planning::next_free_number(root, EntityKind::Task, counter);
}

void apply_task_update(TaskFile& file, const TaskUpdateInput& in) {
  TaskMetadata& m = file.metadata;
  if (in.title) m.title = *in.title;
  if (in.clear_description.value_or(false)) m.description.reset();
  if (in.description) m.description = *in.description;
  if (in.status) {
    const bool was_done = m.status.is_done();
    const bool now_done = in.status->is_done();
    if (!was_done && now_done) m.completed_at = Instant::now();
    if (was_done && !now_done) m.completed_at.reset();
    m.status = *in.status;
  }
  if (in.priority) m.priority = *in.priority;
  if (in.clear_story_points.value_or(false)) m.story_points.reset();
  if (in.story_points) m.story_points = *in.story_points;
  if (in.clear_parent_id.value_or(false)) m.parent_id.reset();
  if (in.parent_id) m.parent_id = *in.parent_id;
  if (in.clear_due.value_or(false)) m.due.reset();
  if (in.due) m.due = *in.due;
  if (in.clear_start_date.value_or(false)) m.start_date.reset();
  if (in.start_date) m.start_date = *in.start_date;
  if (in.clear_estimated_completion.value_or(false)) m.estimated_completion.reset();
  if (in.estimated_completion) m.estimated_completion = *in.estimated_completion;
  if (in.order) m.order = *in.order;
  if (in.tags) m.tags = *in.tags;
  if (in.assignees) m.assignees = *in.assignees;
  if (in.assign_me) assign_me(m.assignees);
  if (in.depends_on) m.depends_on = *in.depends_on;
  if (in.clear_sprint.value_or(false)) m.sprint.reset();
  if (in.sprint) m.sprint = *in.sprint;
  if (in.clear_epic.value_or(false)) m.epic.reset();
  if (in.epic) m.epic = *in.epic;
  if (in.body) file.body = *in.body;
  if (in.extra) {
    for (const auto& [key, value] : *in.extra) {
      if (value.is_null()) {
        m.extra.erase(key);
      } else {
        m.extra[key] = value;
      }
    }
  }
  m.updated_at = Instant::now();
}

json::Value task_metadata_to_json(const TaskMetadata& m) {
  json::Value extra = json::Value::object();
  for (const auto& [key, value] : m.extra) extra[key] = value;

  json::Value v = json::Value::object();
  v["assignees"] = m.assignees;
  v["attachments"] = list_of(m.attachments);
  v["checklist"] = list_of(m.checklist);
  v["completed_at"] = instant_or_null(m.completed_at);
  v["created_at"] = instant_or_null(m.created_at);
  v["depends_on"] = m.depends_on;
  v["description"] = or_null(m.description);
  v["due"] = date_or_null(m.due);
  v["epic"] = or_null(m.epic);
  v["estimated_completion"] = date_or_null(m.estimated_completion);
  v["id"] = m.id.str();
  v["order"] = or_null(m.order);
  v["parent_id"] = m.parent_id ? json::Value(m.parent_id->str()) : json::Value(nullptr);
  v["priority"] = std::string(record::enum_name(m.priority));
  v["project"] = or_null(m.project);
  v["sprint"] = or_null(m.sprint);
  v["start_date"] = date_or_null(m.start_date);
  v["status"] = m.status.str();
  v["story_points"] = or_null(m.story_points);
  v["tags"] = m.tags;
  v["title"] = m.title;
  v["updated_at"] = instant_or_null(m.updated_at);
  v["extra"] = std::move(extra);
  return v;
}

// ---- task.create ----------------------------------------------------------------------------

json::Value TaskCreateOp::input_schema() const { return schema::root_schema<TaskCreateInput>(); }

json::Value TaskCreateOp::output_schema() const { return schema::root_schema<TaskCreateOutput>(); }

Result<Plan> TaskCreateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<TaskCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  const std::filesystem::path& root = ctx.project.root;
  if (auto ok = ensure_status_in_workflow(root, in->status); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_parent_id(in->parent_id); !ok) return std::unexpected(std::move(ok.error()));

  Plan plan;
  auto taken = planning::take_id(ctx, EntityKind::Task, mode, plan);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const EntityId& id = *taken;
  const TaskFile task = new_task_metadata(*in, id);
  auto path = mutation::file_path(ctx, mode, task_rel_path(id));
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string path_str = path_text(*path);
  plan.changes.push_back(FileChange{PreviewKind::Create, *path, std::nullopt,
                                    task::serialize_taskfile(task), IndexKind::Task});
  plan.output = record::to_value(TaskCreateOutput{id.str(), path_str});
  plan.undo = undo::encode_path(UndoCreate{path_str});
  return plan;
}

Status TaskCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::remove_created_file(ctx, undo_data);
}

// ---- task.read ------------------------------------------------------------------------------

json::Value TaskReadOp::input_schema() const { return schema::root_schema<TaskReadInput>(); }

Result<json::Value> TaskReadOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto in = decode_input<TaskReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::filesystem::path path = store::task_file_path(ctx.project.root, *id);
  auto file = task::read_taskfile(path);
  if (!file) return std::unexpected(std::move(file.error()));

  json::Value out = json::Value::object();
  out["kind"] = "task";
  out["path"] = path_text(path);
  out["metadata"] = task_metadata_to_json(file->metadata);
  out["body"] = file->body;
  // The history is a convenience: without it the task is still worth returning.
  if (auto since = history::status_since(ctx, file->metadata, path)) {
    out["status_since"] = since->to_offset();
    out["seconds_in_status"] = seconds_between(*since, Instant::now());
  } else {
    out["status_since"] = nullptr;
    out["seconds_in_status"] = nullptr;
  }
  return out;
}

// ---- task.update ----------------------------------------------------------------------------

json::Value TaskUpdateOp::input_schema() const { return schema::root_schema<TaskUpdateInput>(); }

Result<Plan> TaskUpdateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<TaskUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = ensure_status_in_workflow(ctx.project.root, in->status); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto ok = check_parent_id(in->parent_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_extra_keys(in->extra); !ok) return std::unexpected(std::move(ok.error()));

  auto path = mutation::file_path(ctx, mode, task_rel_path(*id));
  if (!path) return std::unexpected(std::move(path.error()));
  // Strictly: text that is not UTF-8 would be written back altered, its undo copy with it.
  auto before = store::read_text(*path);
  if (!before) return std::unexpected(std::move(before.error()));
  auto file = task::parse_taskfile(*before, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The writer names the file after the stored id: another id would write another task's file.
  if (file->metadata.id != *id) {
    return std::unexpected(OpError::internal(fmt::format(
        "task file {} holds id `{}`, not `{}`", path_text(*path), file->metadata.id, *id)));
  }
  apply_task_update(*file, *in);

  const std::string path_str = path_text(*path);
  Plan plan;
  plan.output = id_and_path(in->id, *path);
  plan.undo = undo::encode_path_before(UndoUpdate{path_str, *before});
  plan.changes.push_back(FileChange{PreviewKind::Update, std::move(*path), std::move(*before),
                                    task::serialize_taskfile(*file), IndexKind::Task});
  return plan;
}

Status TaskUpdateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_updated_file(ctx, undo_data);
}

// ---- task.delete ----------------------------------------------------------------------------

json::Value TaskDeleteOp::input_schema() const { return schema::root_schema<TaskDeleteInput>(); }

Result<Plan> TaskDeleteOp::plan(const OpContext& ctx, const json::Value& input, Mode) const {
  auto in = decode_input<TaskDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::filesystem::path path = store::task_file_path(ctx.project.root, *id);
  // Not parsed: a broken task file can still be deleted, and its text comes back with the undo.
  auto before = store::read_text(path);
  if (!before) return std::unexpected(std::move(before.error()));

  const std::string path_str = path_text(path);
  Plan plan;
  plan.output = id_and_path(id->str(), path);
  plan.undo = undo::encode_path_before(UndoDelete{path_str, *before});
  plan.changes.push_back(FileChange{PreviewKind::Delete, std::move(path), std::move(*before),
                                    std::nullopt, IndexKind::Task});
  return plan;
}

Status TaskDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_deleted_file(ctx, undo_data, IndexKind::Task);
}

}  // namespace corvane
