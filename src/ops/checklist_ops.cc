/*
 * Adds, rewords, toggles and deletes the checklist items held in a task's metadata. Each `plan`
 * decodes its input, loads the task, edits the checklist in memory and passes the task to
 * `save_checklist_task`, which turns it into a plan for rewriting that one file. Any failure on
 * the way returns before a plan exists. The loaded task is moved along this path, so whatever the
 * output needs from it must be read first.
 */
#include "ops/checklist_ops.h"

#include <algorithm>

#include "common/time.h"
#include "ops/task_ops.h"
#include "ops/undo.h"
#include "parser/entity_id.h"

namespace corvane {
namespace {

using mutation::Mode;
using mutation::Plan;

// The task a checklist change works on, read strictly and checked like a task update.
Result<LoadedTask> load_checklist_task(const OpContext& ctx, Mode mode, std::string_view task_id) {
  // The id is parsed before the task is loaded, so a malformed one fails with the parser's error.
  auto id = EntityId::parse(task_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return load_task_for_update(ctx, mode, *id);
}

// The plan of a checklist change: the task rewritten with a new `updated_at`, the output keyed
// by the written path.
Plan save_checklist_task(LoadedTask task, json::Value output) {
  // Set on every change that gets this far, even when the new text or done flag equals the old
  // one.
  task.file.metadata.updated_at = Instant::now();
  // The path has to be read here, because `task` is moved into the plan below. `output` must be a
  // JSON object for the key to be added.
  output["path"] = path_text(task.path);
  Plan plan;
  plan.output = std::move(output);
  task_update_change(plan, std::move(task));
  return plan;
}

// The shared refusal of update, toggle and delete when the task was loaded but holds no item with
// the id.
OpError item_not_found(const Uuid& id) {
  return OpError::internal(fmt::format("checklist item {} not found", id.to_string()));
}

// The first item with the id, or nullptr.
ChecklistItem* find_item(TaskFile& file, const Uuid& id) {
  // The pointer returned leads into the file's own vector, so writing through it edits the loaded
  // task. Adding or erasing items can leave it dangling.
  auto& items = file.metadata.checklist;
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const ChecklistItem& item) { return item.id == id; });
  return it == items.end() ? nullptr : &*it;
}

// {item_id, task_id}: the item id in its hyphenated lowercase form.
json::Value item_output(const std::string& task_id, const Uuid& item_id) {
  json::Value out = json::Value::object();
  out["item_id"] = item_id.to_string();
  out["task_id"] = task_id;
  return out;
}

}  // namespace

Result<OperationPreview> ChecklistOp::preview(const OpContext& ctx, json::Value input) const {
  // The change is checked as the call checks it, but not shown.
  auto shown = MutatingOp::preview(ctx, std::move(input));
  // Only the error is passed on. On success the base class's preview is dropped and an empty one
  // returned.
  if (!shown) return std::unexpected(std::move(shown.error()));
  return OperationPreview{};
}

Status ChecklistOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_updated_file(ctx, undo_data);
}

// ---- checklist.add --------------------------------------------------------------------------

json::Value ChecklistAddOp::input_schema() const {
  return schema::root_schema<ChecklistAddInput>();
}

Result<Plan> ChecklistAddOp::plan(const OpContext& ctx, const json::Value& input,
                                  Mode mode) const {
  auto in = decode_input<ChecklistAddInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto task = load_checklist_task(ctx, mode, in->task_id);
  if (!task) return std::unexpected(std::move(task.error()));

  // A new item starts open and without a completion time, under an id made here and not taken from
  // the input.
  ChecklistItem item{Uuid::now_v7(), in->text, false, std::nullopt};
  json::Value out = json::Value::object();
  // The output is taken from the item before the push below moves its contents into the checklist.
  out["item"] = record::to_value(item);
  out["task_id"] = in->task_id;
  task->file.metadata.checklist.push_back(std::move(item));
  return save_checklist_task(std::move(*task), std::move(out));
}

// ---- checklist.update -----------------------------------------------------------------------

json::Value ChecklistUpdateOp::input_schema() const {
  return schema::root_schema<ChecklistUpdateInput>();
}

Result<Plan> ChecklistUpdateOp::plan(const OpContext& ctx, const json::Value& input,
                                     Mode mode) const {
  auto in = decode_input<ChecklistUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto task = load_checklist_task(ctx, mode, in->task_id);
  if (!task) return std::unexpected(std::move(task.error()));

  ChecklistItem* item = find_item(task->file, in->item_id);
  if (item == nullptr) return std::unexpected(item_not_found(in->item_id));
  // Only the text changes; the item keeps its id, its place in the list, its done flag and its
  // completion time.
  item->text = in->text;
  return save_checklist_task(std::move(*task), item_output(in->task_id, in->item_id));
}

// ---- checklist.toggle -----------------------------------------------------------------------

json::Value ChecklistToggleOp::input_schema() const {
  return schema::root_schema<ChecklistToggleInput>();
}

Result<Plan> ChecklistToggleOp::plan(const OpContext& ctx, const json::Value& input,
                                     Mode mode) const {
  auto in = decode_input<ChecklistToggleInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto task = load_checklist_task(ctx, mode, in->task_id);
  if (!task) return std::unexpected(std::move(task.error()));

  ChecklistItem* item = find_item(task->file, in->item_id);
  if (item == nullptr) return std::unexpected(item_not_found(in->item_id));
  // An explicit `done` wins, and without one the stored flag is inverted: a finished item becomes
  // open, an open one finished.
  const bool done = in->done.value_or(!item->done);
  // Setting the value it already has keeps the stored completion time, set or not.
  if (!item->done && done) item->completed_at = Instant::now();
  if (item->done && !done) item->completed_at.reset();
  // Assigned last because both tests above compare the old flag with the new one. An open item
  // toggled without `done` gets a completion time and becomes true; toggled again, it loses the
  // time and becomes false.
  item->done = done;

  json::Value out = item_output(in->task_id, in->item_id);
  // Reports the resulting state, which a caller that left `done` out could not otherwise tell from
  // its own input.
  out["done"] = done;
  return save_checklist_task(std::move(*task), std::move(out));
}

// ---- checklist.delete -----------------------------------------------------------------------

json::Value ChecklistDeleteOp::input_schema() const {
  return schema::root_schema<ChecklistDeleteInput>();
}

Result<Plan> ChecklistDeleteOp::plan(const OpContext& ctx, const json::Value& input,
                                     Mode mode) const {
  auto in = decode_input<ChecklistDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto task = load_checklist_task(ctx, mode, in->task_id);
  if (!task) return std::unexpected(std::move(task.error()));

  // The number erased doubles as the search result: zero means the id is unknown. Items sharing
  // the id all go, whereas update and toggle touch just the first of them.
  if (std::erase_if(task->file.metadata.checklist,
                    [&](const ChecklistItem& item) { return item.id == in->item_id; }) == 0) {
    return std::unexpected(item_not_found(in->item_id));
  }
  // Deleting the last item is no special case; the task is saved with an empty checklist.
  return save_checklist_task(std::move(*task), item_output(in->task_id, in->item_id));
}

}  // namespace corvane
