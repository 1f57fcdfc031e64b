#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "common/record.h"
#include "ops/operation.h"
#include "ops/pretty_read.h"
#include "parser/entity_id.h"

namespace corvane {

// The input of "task.list_by_epic".
struct TaskListByEpicInput {
  std::string epic_name;
  std::optional<std::string> status;

  template <class V>
  static void describe(V& v) {
    v.record("TaskListByEpicInput");
    v.field("epic_name", &TaskListByEpicInput::epic_name,
            record::Doc{"Epic name (matches `tasks.epic` frontmatter mirror in the index)."});
    v.field("status", &TaskListByEpicInput::status, record::Default<record::Null>{},
            record::Doc{"Optional status filter (`todo|in-progress|done|blocked`)."});
  }
};

// The input of "task.list_by_sprint".
struct TaskListBySprintInput {
  std::string sprint_name;
  std::optional<std::string> status;

  template <class V>
  static void describe(V& v) {
    v.record("TaskListBySprintInput");
    v.field("sprint_name", &TaskListBySprintInput::sprint_name,
            record::Doc{"Sprint name (matches `tasks.sprint` frontmatter mirror in the index)."});
    v.field("status", &TaskListBySprintInput::status, record::Default<record::Null>{},
            record::Doc{"Optional status filter (`todo|in-progress|done|blocked`)."});
  }
};

namespace task_query_ops {

// The ids of the indexed tasks whose `column` ("epic" or "sprint", never from input) equals
// `name`, and whose status equals `status` when one is given, ordered by path. Ids that are not
// valid identifiers are left out.
[[nodiscard]] Result<std::vector<EntityId>> query_task_ids(const index::IndexHandle& index,
                                                           std::string_view column,
                                                           const std::string& name,
                                                           const std::optional<std::string>& status);

// The task JSON view of each id, read from its file now, with its `path`; a task whose file
// leads outside the project, or cannot be read or parsed, is left out.
json::Value load_task_summaries(const OpContext& ctx, const std::vector<EntityId>& ids);

// Writes the pretty text of what load_task_summaries gives, each task as its file is read.
void write_task_summaries(const OpContext& ctx, const std::vector<EntityId>& ids,
                          json::PrettyWriter& w);

}  // namespace task_query_ops

// "task.list_by_epic": the tasks that name an epic.
class TaskListByEpicOp : public Operation, public PrettyRead {
 public:
  std::string_view name() const override { return "task.list_by_epic"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Status execute_pretty(const OpContext& ctx, json::Value input,
                                      json::PrettyWriter& w) const override;
};

// "task.list_by_sprint": the tasks that name a sprint.
class TaskListBySprintOp : public Operation, public PrettyRead {
 public:
  std::string_view name() const override { return "task.list_by_sprint"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Status execute_pretty(const OpContext& ctx, json::Value input,
                                      json::PrettyWriter& w) const override;
};

}  // namespace corvane
