#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "ops/mutation.h"
#include "ops/operation.h"
#include "parser/entity_id.h"
#include "parser/task_records.h"

namespace corvane {

// The input of "task.create".
struct TaskCreateInput {
  std::string title;
  std::optional<std::string> description;
  std::optional<TaskStatus> status;
  std::optional<TaskPriority> priority;
  std::optional<std::uint32_t> story_points;
  std::optional<EntityId> parent_id;
  std::optional<Date> due;
  std::optional<Date> start_date;
  std::optional<Date> estimated_completion;
  std::vector<std::string> tags;
  std::vector<std::string> assignees;
  bool assign_me = false;
  std::vector<std::string> depends_on;
  std::optional<std::string> sprint;
  std::optional<std::string> epic;
  std::string body;

  template <class V>
  static void describe(V& v) {
    using I = TaskCreateInput;
    const record::Default<record::Null> null{};
    v.record("TaskCreateInput");
    v.field("title", &I::title);
    v.field("description", &I::description, null);
    v.field("status", &I::status, null);
    v.field("priority", &I::priority, null);
    v.field("story_points", &I::story_points, null);
    v.field("parent_id", &I::parent_id, null);
    v.field("due", &I::due, null);
    v.field("start_date", &I::start_date, null);
    v.field("estimated_completion", &I::estimated_completion, null);
    v.field("tags", &I::tags, record::Default{record::EmptyArray{}});
    v.field("assignees", &I::assignees, record::Default{record::EmptyArray{}});
    v.field("assign_me", &I::assign_me, record::Default{false},
            record::Doc{"When `true`, the running app's identity (from "
                        "`~/.config/corvane/settings.json`)\nis prepended to `assignees`. Pure "
                        "no-op when no identity is configured."});
    v.field("depends_on", &I::depends_on, record::Default{record::EmptyArray{}});
    v.field("sprint", &I::sprint, null);
    v.field("epic", &I::epic, null);
    v.field("body", &I::body, record::Default{""});
  }
};

// The output of "task.create".
struct TaskCreateOutput {
  std::string id;
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("TaskCreateOutput");
    v.field("id", &TaskCreateOutput::id);
    v.field("path", &TaskCreateOutput::path);
  }
};

// The input of "task.read": one task identifier, checked by the operation.
struct TaskReadInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("TaskReadInput");
    v.field("id", &TaskReadInput::id);
  }
};

// The input of "task.delete", shaped like TaskReadInput.
struct TaskDeleteInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("TaskDeleteInput");
    v.field("id", &TaskDeleteInput::id);
  }
};

// The input of "task.update": a partial update; what is absent or null stays as it is, and each
// `clear_<field>` applies before its field.
struct TaskUpdateInput {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> clear_description;
  std::optional<TaskStatus> status;
  std::optional<TaskPriority> priority;
  std::optional<std::uint32_t> story_points;
  std::optional<bool> clear_story_points;
  std::optional<EntityId> parent_id;
  std::optional<bool> clear_parent_id;
  std::optional<Date> due;
  std::optional<bool> clear_due;
  std::optional<Date> start_date;
  std::optional<bool> clear_start_date;
  std::optional<Date> estimated_completion;
  std::optional<bool> clear_estimated_completion;
  std::optional<std::string> order;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> assignees;
  bool assign_me = false;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<std::string> sprint;
  std::optional<bool> clear_sprint;
  std::optional<std::string> epic;
  std::optional<bool> clear_epic;
  std::optional<std::string> body;
  std::optional<std::map<std::string, json::Value>> extra;

  template <class V>
  static void describe(V& v) {
    using I = TaskUpdateInput;
    const record::Default<record::Null> null{};
    v.record("TaskUpdateInput");
    v.field("id", &I::id);
    v.field("title", &I::title, null);
    v.field("description", &I::description, null);
    v.field("clear_description", &I::clear_description, null);
    v.field("status", &I::status, null);
    v.field("priority", &I::priority, null);
    v.field("story_points", &I::story_points, null);
    v.field("clear_story_points", &I::clear_story_points, null);
    v.field("parent_id", &I::parent_id, null);
    v.field("clear_parent_id", &I::clear_parent_id, null);
    v.field("due", &I::due, null);
    v.field("clear_due", &I::clear_due, null,
            record::Doc{"When `Some(true)`, clears the `due` field. Evaluated before `due`, so "
                        "a\nsame-call `due: Some(date)` wins."});
    v.field("start_date", &I::start_date, null);
    v.field("clear_start_date", &I::clear_start_date, null);
    v.field("estimated_completion", &I::estimated_completion, null);
    v.field("clear_estimated_completion", &I::clear_estimated_completion, null);
    v.field("order", &I::order, null);
    v.field("tags", &I::tags, null);
    v.field("assignees", &I::assignees, null);
    v.field("assign_me", &I::assign_me, record::Default{false},
            record::Doc{"When `true`, the running app's identity is prepended to `assignees`\n"
                        "(deduplicated). Applied after the explicit `assignees` replacement."});
    v.field("depends_on", &I::depends_on, null);
    v.field("sprint", &I::sprint, null);
    v.field("clear_sprint", &I::clear_sprint, null,
            record::Doc{"When `Some(true)`, clears the `sprint` field. Evaluated before "
                        "`sprint`,\nso a same-call `sprint: Some(name)` wins."});
    v.field("epic", &I::epic, null);
    v.field("clear_epic", &I::clear_epic, null,
            record::Doc{"When `Some(true)`, clears the `epic` field. Evaluated before `epic`,\n"
                        "so a same-call `epic: Some(name)` wins."});
    v.field("body", &I::body, null);
    v.field("extra", &I::extra, null,
            record::Doc{"Merge into `TaskMetadata.extra`. JSON `null` value for a key removes "
                        "it."});
  }
};

// The local user's id, when settings with an identity can be read.
std::optional<std::string> my_identity();

// The writer names a task file after the id in its front matter: a file holding another id would
// be written to another task's file. Refuses that with Internal "task file {} holds id ...".
[[nodiscard]] Status check_task_file_id(const TaskFile& file, const EntityId& id,
                                        const std::filesystem::path& path);

// A given status must be one of the project's workflow ids; nothing is read without one.
[[nodiscard]] Status ensure_status_in_workflow(const Project& project,
                                               const std::optional<TaskStatus>& status);

// The new task a creation writes under `id`. A failure to read the user's settings for
// `assign_me` leaves the assignees as given.
TaskFile new_task_metadata(const TaskCreateInput& input, const EntityId& id);

// The first free task number after `counter`: one past it, moved on past numbers whose file
// already exists. Past the largest number it is Internal "counter overflow: task".
[[nodiscard]] Result<std::uint64_t> next_task_number(const store::RootDir& root,
                                                     std::uint64_t counter);

// Merges a partial update into a parsed task, stamping `updated_at`; cannot fail.
void apply_task_update(TaskFile& file, const TaskUpdateInput& input);

// The task JSON view: the 23 keys of a task's front matter, sorted, null where a value is absent;
// unknown front-matter keys nested under "extra".
json::Value task_metadata_to_json(const TaskMetadata& m);

// A task file read for a change: its path, its text as read and the parsed task.
struct LoadedTask {
  std::filesystem::path path;
  std::string before;
  TaskFile file;
  // The status `before` gives, when the loader kept it.
  std::optional<std::string> status_before;
};

// Reads `tasks/<id>.md` strictly (text that is not UTF-8 is an Fs error) and parses it; a file
// whose front matter holds another id is refused, since writing it back would replace that
// other task's file.
[[nodiscard]] Result<LoadedTask> load_task_for_update(const OpContext& ctx, mutation::Mode mode,
                                                      const EntityId& id);

// Adds the rewrite of a changed task to the plan, with the earlier text as its undo record.
void task_update_change(mutation::Plan& plan, LoadedTask task);

// "task.create": takes the next task number and writes tasks/<id>.md.
class TaskCreateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "task.create"; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "task.read": a task's view, body, path and time in its current status.
class TaskReadOp : public Operation {
 public:
  std::string_view name() const override { return "task.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "task.update": merges a partial update into one task file.
class TaskUpdateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "task.update"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "task.delete": removes one task file and its index rows.
class TaskDeleteOp : public MutatingOp {
 public:
  std::string_view name() const override { return "task.delete"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

}  // namespace corvane
