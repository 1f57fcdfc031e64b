#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "ops/audit.h"
#include "ops/operation_context.h"
#include "parser/task_records.h"

namespace corvane {

// One "task.update" change of a task's compared fields, reconstructed from the audit log.
struct FieldHistoryEntry {
  std::string audit_id;
  std::string op_name;
  std::string actor;
  std::string timestamp;
  std::vector<std::string> fields_changed;
  json::Value diffs;
};

namespace history {

// The audit entries whose changed files hold exactly this file, newest first (the newest 1000
// entries whose file list mentions it).
[[nodiscard]] Result<std::vector<AuditEntry>> entries_for_path(const index::IndexHandle& index,
                                                               const std::filesystem::path& path);

// Field name -> {"from", "to"} for every compared field that differs.
json::Value diff_task_fields(const TaskMetadata& older, const TaskMetadata& newer);

// The changes made by "task.update" calls, newest first.
[[nodiscard]] Result<std::vector<FieldHistoryEntry>> task_field_history(
    const OpContext& ctx, const TaskMetadata& current, const std::filesystem::path& path);

// When the task entered its current status.
[[nodiscard]] Result<Instant> status_since(const OpContext& ctx, const TaskMetadata& current,
                                           const std::filesystem::path& path);

}  // namespace history
}  // namespace corvane
