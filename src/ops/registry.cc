#include "ops/registry.h"

#include "ops/activity_op.h"
#include "ops/epic_ops.h"
#include "ops/milestone_ops.h"
#include "ops/query_ops.h"
#include "ops/sprint_ops.h"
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
  reg.add<EpicCreateOp>();
  reg.add<EpicUpdateOp>();
  reg.add<EpicDeleteOp>();
  reg.add<EpicListOp>();
  reg.add<EpicReadOp>();
  reg.add<EpicActivityOp>();
  reg.add<SprintCreateOp>();
  reg.add<SprintUpdateOp>();
  reg.add<SprintDeleteOp>();
  reg.add<SprintListOp>();
  reg.add<SprintReadOp>();
  reg.add<MilestoneListOp>();
  reg.add<MilestoneReadOp>();
  reg.add<MilestoneCreateOp>();
  reg.add<MilestoneUpdateOp>();
  reg.add<MilestoneDeleteOp>();
  return reg;
}

}  // namespace corvane::registry
