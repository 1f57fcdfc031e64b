#include "ops/registry.h"

#include "ops/activity_op.h"

namespace corvane::registry {

OperationRegistry build_registry() {
  OperationRegistry reg;
  reg.add<TaskActivityOp>();
  return reg;
}

}  // namespace corvane::registry
