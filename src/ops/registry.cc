/*
 * Builds the table through which the runner finds an operation by name, and derives from such a
 * table the list of names that plugin manifests are checked against. The registry is passed in to
 * the second step rather than kept in a global, so a caller decides how long it lives.
 */
#include "ops/registry.h"

#include "ops/activity_op.h"
#include "ops/checklist_ops.h"
#include "ops/doc_ops.h"
#include "ops/epic_ops.h"
#include "ops/explorer_ops.h"
#include "ops/explorer_tree.h"
#include "ops/index_ops.h"
#include "ops/milestone_ops.h"
#include "ops/project_ops.h"
#include "ops/attachment_ops.h"
#include "ops/comment_ops.h"
#include "ops/query_ops.h"
#include "ops/sprint_ops.h"
#include "ops/resource_ops.h"
#include "ops/task_ops.h"
#include "ops/template_ops.h"
#include "ops/task_query_ops.h"

namespace corvane::registry {

// Makes a new registry on each call and shares nothing between calls. An operation without a line
// here cannot be run: the runner's lookup finds nothing and answers "unknown operation".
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
  reg.add<ChecklistAddOp>();
  reg.add<ChecklistUpdateOp>();
  reg.add<ChecklistToggleOp>();
  reg.add<ChecklistDeleteOp>();
  reg.add<DocReadOp>();
  reg.add<DocUpdateOp>();
  reg.add<DocDeleteOp>();
  reg.add<ProjectUpdateStatusesOp>();
  reg.add<ProjectUpdateFieldsOp>();
  reg.add<ProjectUpdateImageOp>();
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
  reg.add<ProjectExportOp>();
  reg.add<ThemeListOp>();
  reg.add<ThemeReadOp>();
  reg.add<PluginListOp>();
  reg.add<TemplateListOp>();
  reg.add<TemplateInstantiateTaskOp>();
  reg.add<TemplateInstantiateDocOp>();
  reg.add<CommentAddOp>();
  reg.add<CommentUpdateOp>();
  reg.add<CommentDeleteOp>();
  reg.add<CommentListOp>();
  reg.add<TaskListByEpicOp>();
  reg.add<TaskListBySprintOp>();
  reg.add<TaskAttachmentAddOp>();
  reg.add<TaskAttachmentRemoveOp>();
  reg.add<TaskAttachmentReadOp>();
  reg.add<DocCreateOp>();
  reg.add<DocMoveOp>();
  reg.add<DocDuplicateOp>();
  reg.add<FolderCreateOp>();
  reg.add<FolderMoveOp>();
  reg.add<FolderDeleteOp>();
  reg.add<DocsTreeOp>();
  reg.add<IndexRebuildOp>();
  reg.add<IndexReconcileOp>();
  reg.add<ExplorerTreeOp>();
  // Returned by value as a local, so it is moved or built in place, not copied.
  return reg;
}

// Pairs a name with the operation's own is_mutating answer, so the flag cannot drift from what the
// runner acts on. For example, "search" gives {"search", false}.
std::vector<plugins::KnownOperation> plugin_operation_names(const OperationRegistry& registry) {
  std::vector<plugins::KnownOperation> out;
  out.reserve(registry.size());
  for (std::string_view name : registry.names()) {
    // The lookup result is used without a null check because the name comes from this same
    // registry. The name is copied into a string, so the list does not lean on the registry's
    // views.
    out.push_back({std::string(name), registry.get(name)->is_mutating()});
  }
  return out;
}

}  // namespace corvane::registry
