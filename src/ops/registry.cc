#include "ops/registry.h"

#include "ops/activity_op.h"
#include "ops/query_ops.h"
#include "ops/resource_ops.h"
#include "ops/task_ops.h"
#include "ops/template_ops.h"

namespace corvane::registry {

OperationRegistry build_registry() {
  OperationRegistry reg;
  reg.add<SearchOp>();
  reg.add<TaskCreateOp>();
  reg.add<TaskUpdateOp>();
  reg.add<TaskReadOp>();
  reg.add<TaskDeleteOp>();
  reg.add<GraphReadOp>();
  reg.add<AuditListOp>();
  reg.add<TaskActivityOp>();
  reg.add<ProjectExportOp>();
  reg.add<ThemeListOp>();
  reg.add<ThemeReadOp>();
  reg.add<PluginListOp>();
  reg.add<TemplateListOp>();
  reg.add<TemplateInstantiateTaskOp>();
  reg.add<TemplateInstantiateDocOp>();
  return reg;
}

}  // namespace corvane::registry
