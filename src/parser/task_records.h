#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "common/uuid.h"
#include "parser/entity_id.h"

namespace corvane {

// Front-matter keys that no named field claims, with their values as JSON; ordered by key bytes.
using ExtraMap = std::map<std::string, json::Value>;

// A task's status: the slug of one status of the project's workflow.
class TaskStatus {
 public:
  TaskStatus() : slug_("todo") {}
  explicit TaskStatus(std::string slug) : slug_(std::move(slug)) {}

  const std::string& str() const { return slug_; }
  // "done" is the terminal status of every workflow, whatever its label.
  bool is_done() const { return slug_ == "done"; }

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;

 private:
  std::string slug_;
};

enum class TaskPriority { Low, Medium, High, Critical };

// One row of a task's checklist.
struct ChecklistItem {
  Uuid id;
  std::string text;
  bool done = false;
  std::optional<Instant> completed_at;

  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};

// One file attached to a task.
struct Attachment {
  Uuid id;
  std::string filename;
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_type;
  std::string added_by;
  Instant added_at;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A task's typed front matter; the field order is the key order of a task file.
struct TaskMetadata {
  EntityId id;
  std::string title;
  std::optional<std::string> description;
  TaskStatus status;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::uint32_t> story_points;
  std::optional<EntityId> parent_id;
  std::optional<Date> due;
  std::optional<Date> start_date;
  std::optional<Date> estimated_completion;
  std::optional<Instant> completed_at;
  std::optional<std::string> order;
  std::vector<std::string> tags;
  std::vector<std::string> assignees;
  std::vector<std::string> depends_on;
  std::vector<ChecklistItem> checklist;
  std::vector<Attachment> attachments;
  std::optional<std::string> project;
  std::optional<std::string> sprint;
  std::optional<std::string> epic;
  std::optional<Instant> created_at;
  std::optional<Instant> updated_at;
  ExtraMap extra;

  friend bool operator==(const TaskMetadata&, const TaskMetadata&) = default;
};

// One task file: typed front matter and the Markdown body, byte for byte.
struct TaskFile {
  TaskMetadata metadata;
  std::string body;

  friend bool operator==(const TaskFile&, const TaskFile&) = default;
};

}  // namespace corvane
