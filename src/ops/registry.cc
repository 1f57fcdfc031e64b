#include "ops/registry.h"

#include "ops/activity_op.h"
#include "ops/task_ops.h"

namespace corvane::registry {

OperationRegistry build_registry() {
  OperationRegistry reg;
  reg.add<TaskCreateOp>();
  reg.add<TaskUpdateOp>();
  reg.add<TaskReadOp>();
  reg.add<TaskDeleteOp>();
  reg.add<TaskActivityOp>();
  return reg;
}

}  // namespace corvane::registry
