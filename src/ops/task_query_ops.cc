#include "ops/task_query_ops.h"

#include "ops/task_ops.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace corvane {
namespace task_query_ops {

Result<std::vector<EntityId>> query_task_ids(const index::IndexHandle& index,
                                             std::string_view column, const std::string& name,
                                             const std::optional<std::string>& status) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(OpError::internal("index mutex poisoned"));
  std::string sql = fmt::format("SELECT id FROM tasks WHERE {} = ?1", column);
  if (status) sql += " AND status = ?2";
  sql += " ORDER BY path";
  auto stmt = lock->conn().prepare_cached(sql);
  if (!stmt) {
    return std::unexpected(
        OpError::internal(fmt::format("prepare task query: {}", stmt.error().message())));
  }
  auto bound = status ? (*stmt)->bind_all(name, *status) : (*stmt)->bind_all(name);
  if (!bound) {
    return std::unexpected(
        OpError::internal(fmt::format("query tasks: {}", bound.error().message())));
  }
  std::vector<EntityId> ids;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) {
      return std::unexpected(
          OpError::internal(fmt::format("read row: {}", row.error().message())));
    }
    if (!*row) break;
    auto text = (*stmt)->column_strict_text(0);
    if (!text) {
      return std::unexpected(
          OpError::internal(fmt::format("read col: {}", text.error().message())));
    }
    if (auto id = EntityId::parse(*text)) ids.push_back(std::move(*id));
  }
  return ids;
}

json::Value load_task_summaries(const OpContext& ctx, const std::vector<EntityId>& ids) {
  json::Value out = json::Value::array();
  for (const EntityId& id : ids) {
    auto path = store::entity_file_inside(ctx.project.root, EntityKind::Task, id);
    if (!path) continue;
    auto file = task::read_taskfile(*path);
    if (!file) continue;
    json::Value task = task_metadata_to_json(file->metadata);
    task["path"] = path_text(*path);
    out.push_back(std::move(task));
  }
  return out;
}

}  // namespace task_query_ops

namespace {

template <class Input>
Result<json::Value> list_tasks(const OpContext& ctx, const json::Value& input,
                               std::string_view column, std::string Input::*name) {
  auto in = decode_input<Input>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto ids = task_query_ops::query_task_ids(ctx.index, column, (*in).*name, in->status);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return task_query_ops::load_task_summaries(ctx, *ids);
}

}  // namespace

json::Value TaskListByEpicOp::input_schema() const {
  return schema::root_schema<TaskListByEpicInput>();
}

Result<json::Value> TaskListByEpicOp::execute(const OpContext& ctx, json::Value input,
                                              AuditSink&) const {
  return list_tasks(ctx, input, "epic", &TaskListByEpicInput::epic_name);
}

json::Value TaskListBySprintOp::input_schema() const {
  return schema::root_schema<TaskListBySprintInput>();
}

Result<json::Value> TaskListBySprintOp::execute(const OpContext& ctx, json::Value input,
                                                AuditSink&) const {
  return list_tasks(ctx, input, "sprint", &TaskListBySprintInput::sprint_name);
}

}  // namespace corvane
