#include "ops/registry.h"

#include "ops/activity_op.h"
#include "ops/query_ops.h"
#include "ops/task_ops.h"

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
  return reg;
}

}  // namespace corvane::registry
