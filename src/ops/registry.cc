#include "ops/registry.h"

#include "ops/activity_op.h"
#include "ops/attachment_ops.h"
#include "ops/comment_ops.h"
#include "ops/query_ops.h"
#include "ops/task_ops.h"
#include "ops/task_query_ops.h"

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
  reg.add<CommentAddOp>();
  reg.add<CommentUpdateOp>();
  reg.add<CommentDeleteOp>();
  reg.add<CommentListOp>();
  reg.add<TaskListByEpicOp>();
  reg.add<TaskListBySprintOp>();
  reg.add<TaskAttachmentAddOp>();
  reg.add<TaskAttachmentRemoveOp>();
  reg.add<TaskAttachmentReadOp>();
  return reg;
}

}  // namespace corvane::registry
