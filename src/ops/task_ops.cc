/*
 * Plans the creation, update and deletion of task files, and answers reads of a single task. Each
 * plan method decodes its input, checks it and returns a Plan holding the file changes, the output
 * and an undo record; the change to the task file is described in the plan rather than made on the
 * spot. The matching undo methods pass that record to the undo helpers. An update runs
 * load_task_for_update, apply_task_update and task_update_change in that order, since the last one
 * serializes the edited task and consumes the loaded one.
 */
#include "ops/task_ops.h"

#include <algorithm>

#include "common/record_fields.h"
#include "common/record_view.h"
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
// would be written twice and leave a file that no longer parses. These are the record's fields,
// less `extra` (it holds the keys no field claims and has no key of its own in a file), and the
// legacy `assigned_to`, which the reader still takes.
bool is_reserved_task_key(std::string_view key) {
  return (key != "extra" && record::has_field<TaskMetadata>(key)) || key == "assigned_to";
}

// The result is relative; callers pass it through mutation::file_path to get the path they read or
// put in a plan.
std::filesystem::path task_rel_path(const EntityId& id) {
  return std::filesystem::path("tasks") / (id.str() + ".md");
}

// Puts the local user first among the assignees unless they are already there.
void assign_me(std::vector<std::string>& assignees) {
  auto me = my_identity();
  if (!me) return;
  // An identity already listed keeps its position: with `me` as the identity, [a, me] stays as it
  // is, while [a, b] becomes [me, a, b].
  if (std::find(assignees.begin(), assignees.end(), *me) != assignees.end()) return;
  assignees.insert(assignees.begin(), std::move(*me));
}

// An invalid parent would be written as given and make the task file unreadable.
Status check_parent_id(const std::optional<EntityId>& parent) {
  if (!parent) return {};
  // The id's own text is parsed again and the parsed result dropped; only the error matters.
  auto ok = EntityId::parse(parent->str());
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

Status check_extra_keys(const std::optional<std::map<std::string, json::Value>>& extra) {
  if (!extra) return {};
  for (const auto& [key, value] : *extra) {
    // A null value asks for the key's removal, so it writes nothing to the file and is let through
    // even under a reserved name. apply_task_update erases it from `extra` alone, never from a
    // named field.
    if (value.is_null()) continue;
    if (is_reserved_task_key(key)) {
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

// Whole seconds from `since` to `now`, the fraction dropped, never negative.
std::uint64_t seconds_between(const Instant& since, const Instant& now) {
  std::int64_t secs = now.secs - since.secs;
  // Borrows a second when the nanosecond part runs backwards: from 10 s + 900000000 ns to 12 s +
  // 100000000 ns the difference starts at 2 and drops to 1, the whole seconds in 1.2 s.
  if (now.nanos < since.nanos) --secs;
  // A `since` later than `now` gives 0; casting the negative difference to unsigned would give a
  // huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::optional<std::string> my_identity() {
  auto s = settings::AppSettings::load();
  // Unreadable settings and settings without an identity look the same to the caller, which is why
  // assign_me can only skip silently.
  if (!s || !s->me) return std::nullopt;
  return s->me->id;
}

Status check_task_file_id(const TaskFile& file, const EntityId& id,
                          const std::filesystem::path& path) {
  if (file.metadata.id == id) return {};
  return std::unexpected(OpError::internal(fmt::format("task file {} holds id `{}`, not `{}`",
                                                       path_text(path), file.metadata.id, id)));
}

Status ensure_status_in_workflow(const Project& current, const std::optional<TaskStatus>& status) {
  // Returning before the reload means an update that leaves the status alone still works when the
  // project can't be reloaded, or when the task's stored status is no longer in the workflow.
  if (!status) return {};
  auto project = current.reloaded();
  if (!project) return std::unexpected(std::move(project.error()));
  if (project->status_ids().contains(status->str())) return {};
  return std::unexpected(OpError::internal(fmt::format(
      "unknown status `{}` \u2014 it is not in this project's workflow", status->str())));
}

TaskFile new_task_metadata(const TaskCreateInput& in, const EntityId& id) {
  // Read once so that `created_at` and `updated_at` of a new task are exactly equal.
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
  // Has to follow the copy of the given assignees, which would otherwise overwrite the inserted
  // identity.
  if (in.assign_me) assign_me(m.assignees);
  m.depends_on = in.depends_on;
  m.sprint = in.sprint;
  m.epic = in.epic;
  m.created_at = now;
  m.updated_at = now;
  f.body = in.body;
  return f;
}

Result<std::uint64_t> next_task_number(const store::RootDir& root, std::uint64_t counter) {
  return planning::next_free_number(root, EntityKind::Task, counter);
}

// Has no way to report an error, so the checks on status, parent and extra keys must run before
// it, as TaskUpdateOp::plan does.
void apply_task_update(TaskFile& file, const TaskUpdateInput& in) {
  TaskMetadata& m = file.metadata;
  planning::set_if_given(m.title, in.title);
  planning::set_or_clear(m.description, in.description, in.clear_description);
  if (in.status) {
    // Both flags are taken before `m.status` is overwritten, because only a crossing between done
    // and not done touches `completed_at`. Moving from one done status to another keeps the first
    // completion time; reopening the task clears it.
    const bool was_done = m.status.is_done();
    const bool now_done = in.status->is_done();
    if (!was_done && now_done) m.completed_at = Instant::now();
    if (was_done && !now_done) m.completed_at.reset();
    m.status = *in.status;
  }
  planning::set_if_given(m.priority, in.priority);
  planning::set_or_clear(m.story_points, in.story_points, in.clear_story_points);
  planning::set_or_clear(m.parent_id, in.parent_id, in.clear_parent_id);
  planning::set_or_clear(m.due, in.due, in.clear_due);
  planning::set_or_clear(m.start_date, in.start_date, in.clear_start_date);
  planning::set_or_clear(m.estimated_completion, in.estimated_completion,
                         in.clear_estimated_completion);
  // The order can be replaced but not emptied.
  if (in.order) m.order = *in.order;
  planning::set_if_given(m.tags, in.tags);
  planning::set_if_given(m.assignees, in.assignees);
  // Works on the list as just replaced: with [a] stored, [b] given and `me` as the identity, the
  // result is [me, b]. Without a given list the identity joins the stored one.
  if (in.assign_me) assign_me(m.assignees);
  planning::set_if_given(m.depends_on, in.depends_on);
  planning::set_or_clear(m.sprint, in.sprint, in.clear_sprint);
  planning::set_or_clear(m.epic, in.epic, in.clear_epic);
  planning::set_if_given(file.body, in.body);
  if (in.extra) {
    // Merges key by key, so keys the input doesn't name stay: {a: 1, b: 2} updated with {b: null,
    // c: 3} becomes {a: 1, c: 3}.
    for (const auto& [key, value] : *in.extra) {
      if (value.is_null()) {
        m.extra.erase(key);
      } else {
        m.extra[key] = value;
      }
    }
  }
  // Stamped even when the input gives nothing but an id, so such an update still rewrites the
  // file.
  m.updated_at = Instant::now();
}

json::Value task_metadata_to_json(const TaskMetadata& m) { return record::view_value(m); }

Result<LoadedTask> load_task_for_update(const OpContext& ctx, Mode mode, const EntityId& id) {
  auto path = mutation::file_path(ctx, mode, task_rel_path(id));
  if (!path) return std::unexpected(std::move(path.error()));
  // Strictly: text that is not UTF-8 would be written back altered, its undo copy with it.
  auto before = store::read_text(ctx.project.dir, *path);
  if (!before) return std::unexpected(std::move(before.error()));
  auto file = parser::parse_taskfile(*before, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto ok = check_task_file_id(*file, id, *path); !ok) return std::unexpected(std::move(ok.error()));
  // Copied out now because the caller goes on to edit `file`; this is the status the task had on
  // disk.
  std::string status = file->metadata.status.str();
  return LoadedTask{std::move(*path), std::move(*before), std::move(*file), std::move(status)};
}

void task_update_change(Plan& plan, LoadedTask task) {
  // Built first, from copies: the lines below move the path and the earlier text out of `task`.
  plan.undo = undo::encode_path_before(UndoUpdate{path_text(task.path), task.before});
  plan.prior_status = std::move(task.status_before);
  // Serialization happens here, so edits made to the task after this call don't reach the plan.
  plan.changes.push_back(FileChange{PreviewKind::Update, std::move(task.path),
                                    std::move(task.before), parser::serialize_taskfile(task.file),
                                    IndexKind::Task});
}

// ---- task.create ----------------------------------------------------------------------------

json::Value TaskCreateOp::input_schema() const { return schema::root_schema<TaskCreateInput>(); }

// Creation describes its output as a record and so has a schema for it; update and delete build
// the same two keys by hand in id_and_path.
json::Value TaskCreateOp::output_schema() const { return schema::root_schema<TaskCreateOutput>(); }

Result<Plan> TaskCreateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<TaskCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // The checks on the input all come before take_id, so a refused status or parent never gets as
  // far as taking a number.
  if (auto ok = ensure_status_in_workflow(ctx.project, in->status); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_parent_id(in->parent_id); !ok) return std::unexpected(std::move(ok.error()));

  Plan plan;
  // take_id is handed the plan too, so the task's own change is appended to `plan.changes` below,
  // not assigned over it.
  auto taken = planning::take_id(ctx, EntityKind::Task, mode, plan);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const EntityId& id = *taken;
  const TaskFile task = new_task_metadata(*in, id);
  auto path = mutation::file_path(ctx, mode, task_rel_path(id));
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string path_str = path_text(*path);
  // No earlier text marks a file that didn't exist; a deletion is the mirror image, with no later
  // text.
  plan.changes.push_back(FileChange{PreviewKind::Create, *path, std::nullopt,
                                    parser::serialize_taskfile(task), IndexKind::Task});
  plan.output = record::to_value(TaskCreateOutput{id.str(), path_str});
  // The path is enough here, since undoing a creation just removes the file.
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
  // A read has no mode of its own, so the path is resolved as for a real execution.
  auto resolved = mutation::file_path(ctx, mutation::Mode::Execute, task_rel_path(*id));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path& path = *resolved;
  // Unlike load_task_for_update, this doesn't compare the front matter's id with the requested
  // one, so `metadata` shows whatever id the file holds. Nothing is written back from here.
  auto file = parser::read_taskfile(ctx.project.dir, path);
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
    // Both keys are present as null, so the output has the same keys with or without a history.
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
  if (auto ok = ensure_status_in_workflow(ctx.project, in->status); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto ok = check_parent_id(in->parent_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_extra_keys(in->extra); !ok) return std::unexpected(std::move(ok.error()));

  // Reading the file comes last, after every check that needs only the input or the project's
  // workflow.
  auto loaded = load_task_for_update(ctx, mode, *id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Changes only the parsed task; `loaded->before` keeps the text as read, which the undo record
  // needs.
  apply_task_update(loaded->file, *in);

  Plan plan;
  // Must precede task_update_change, which takes `*loaded` by move and leaves its path unusable.
  plan.output = id_and_path(in->id, loaded->path);
  task_update_change(plan, std::move(*loaded));
  return plan;
}

Status TaskUpdateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_updated_file(ctx, undo_data);
}

// ---- task.delete ----------------------------------------------------------------------------

json::Value TaskDeleteOp::input_schema() const { return schema::root_schema<TaskDeleteInput>(); }

Result<Plan> TaskDeleteOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<TaskDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto resolved = mutation::file_path(ctx, mode, task_rel_path(*id));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::filesystem::path path = std::move(*resolved);
  // Not parsed: a broken task file can still be deleted, and its text comes back with the undo.
  auto before = store::read_text(ctx.project.dir, path);
  if (!before) return std::unexpected(std::move(before.error()));

  // The path text and the undo record are made before `path` and `*before` are moved into the file
  // change.
  const std::string path_str = path_text(path);
  Plan plan;
  plan.output = id_and_path(id->str(), path);
  // Keeps the whole text, because after the deletion the undo record is what the file is restored
  // from.
  plan.undo = undo::encode_path_before(UndoDelete{path_str, *before});
  plan.changes.push_back(FileChange{PreviewKind::Delete, std::move(path), std::move(*before),
                                    std::nullopt, IndexKind::Task});
  return plan;
}

Status TaskDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  // The undo record holds just a path and a text, so the index kind is supplied here.
  return undo::restore_deleted_file(ctx, undo_data, IndexKind::Task);
}

}  // namespace corvane
