/*
 * Models a task file as plain, comparable values and tells generic code how to walk them. Each
 * `describe` gives a visitor the record's name and doc text, then its fields one at a time as a
 * key with a member pointer, so the visitor needs no knowledge of the struct. Priority and status
 * are not records: `EnumInfo` pairs each priority with its text, and `Codec<TaskStatus>` turns a
 * status into a string and back. The types check nothing themselves, so a value that parses may
 * still name a status or task that does not exist.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/record_fields.h"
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
  // Takes the slug unchecked; whether the project's workflow has such a status must be tested
  // elsewhere.
  explicit TaskStatus(std::string slug) : slug_(std::move(slug)) {}

  const std::string& str() const { return slug_; }
  // "done" is the terminal status of every workflow, whatever its label.
  bool is_done() const { return slug_ == "done"; }

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;

 private:
  std::string slug_;
};

// A new level also needs a row in `EnumInfo<TaskPriority>::entries` below, whose array size is
// written out.
enum class TaskPriority { Low, Medium, High, Critical };

extern const std::string_view kTaskFileDoc;
extern const std::string_view kTaskMetadataDoc;
extern const std::string_view kChecklistItemDoc;
extern const std::string_view kAttachmentDoc;
extern const std::string_view kTaskStatusDoc;

// One row of a task's checklist.
struct ChecklistItem {
  Uuid id;
  std::string text;
  bool done = false;
  // Independent of `done` as far as this struct goes: nothing here sets or clears one when the
  // other changes.
  std::optional<Instant> completed_at;

  template <class V>
  static void describe(V& v) {
    v.record("ChecklistItem", kChecklistItemDoc);
    v.field("id", &ChecklistItem::id);
    v.field("text", &ChecklistItem::text);
    v.field("done", &ChecklistItem::done, record::Default{false});
    v.field("completed_at", &ChecklistItem::completed_at, record::SkipIfNone{});
  }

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

  template <class V>
  static void describe(V& v) {
    v.record("Attachment", kAttachmentDoc);
    v.field("id", &Attachment::id);
    v.field("filename", &Attachment::filename);
    v.field("rel_path", &Attachment::rel_path);
    v.field("size_bytes", &Attachment::size_bytes);
    v.field("content_type", &Attachment::content_type, record::SkipIfNone{});
    v.field("added_by", &Attachment::added_by);
    v.field("added_at", &Attachment::added_at);
  }

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A task's typed front matter; the field order is the key order of a task file.
struct TaskMetadata {
  EntityId id;
  std::string title;
  std::optional<std::string> description;
  TaskStatus status;
  TaskPriority priority = TaskPriority::Medium;
  // Unset and 0 are different values, and `operator==` tells them apart.
  std::optional<std::uint32_t> story_points;
  std::optional<EntityId> parent_id;
  std::optional<Date> due;
  std::optional<Date> start_date;
  std::optional<Date> estimated_completion;
  std::optional<Instant> completed_at;
  std::optional<std::string> order;
  std::vector<std::string> tags;
  std::vector<std::string> assignees;
  // Held as plain strings, unlike `parent_id`, so an entry here has not been through `EntityId`.
  std::vector<std::string> depends_on;
  std::vector<ChecklistItem> checklist;
  std::vector<Attachment> attachments;
  std::optional<std::string> project;
  std::optional<std::string> sprint;
  std::optional<std::string> epic;
  std::optional<Instant> created_at;
  std::optional<Instant> updated_at;
  ExtraMap extra;

  // The calls follow the declaration order of the members. A new member needs its own line at the
  // matching place, because a visitor learns of fields only through these calls.
  template <class V>
  static void describe(V& v) {
    using M = TaskMetadata;
    v.record("TaskMetadata", kTaskMetadataDoc);
    v.field("id", &M::id);
    v.field("title", &M::title);
    v.field("description", &M::description);
    v.field("status", &M::status);
    v.field("priority", &M::priority);
    v.field("story_points", &M::story_points);
    v.field("parent_id", &M::parent_id);
    v.field("due", &M::due);
    v.field("start_date", &M::start_date);
    v.field("estimated_completion", &M::estimated_completion);
    v.field("completed_at", &M::completed_at);
    v.field("order", &M::order);
    v.field("tags", &M::tags);
    v.field("assignees", &M::assignees);
    v.field("depends_on", &M::depends_on);
    v.field("checklist", &M::checklist);
    v.field("attachments", &M::attachments);
    v.field("project", &M::project);
    v.field("sprint", &M::sprint);
    v.field("epic", &M::epic);
    v.field("created_at", &M::created_at);
    v.field("updated_at", &M::updated_at);
    v.field("extra", &M::extra);
  }

  // Compares every member, `extra` included, and the lists element by element, so the same tags in
  // another order make two tasks unequal.
  friend bool operator==(const TaskMetadata&, const TaskMetadata&) = default;
};

// One task file: typed front matter and the Markdown body, byte for byte.
struct TaskFile {
  TaskMetadata metadata;
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("TaskFile", kTaskFileDoc);
    v.field("metadata", &TaskFile::metadata);
    v.field("body", &TaskFile::body);
  }

  friend bool operator==(const TaskFile&, const TaskFile&) = default;
};

}  // namespace corvane

namespace corvane::record {

template <>
struct EnumInfo<TaskPriority> {
  static constexpr std::string_view name = "TaskPriority";
  static constexpr std::string_view doc = {};
  // The size is explicit: a fifth row fails to compile until it is raised, while raising it
  // without adding a row leaves an entry with empty text that repeats `Low`, the enumerator with
  // value 0.
  static constexpr std::array<EnumEntry<TaskPriority>, 4> entries{{
      {TaskPriority::Low, "low"},
      {TaskPriority::Medium, "medium"},
      {TaskPriority::High, "high"},
      {TaskPriority::Critical, "critical"},
  }};
};

// Identifiers and statuses are free text to a template, as the task reader takes them.
template <>
struct TextValued<EntityId> : std::true_type {};
template <>
struct TextValued<TaskStatus> : std::true_type {};

// A status is written as its bare slug; reading takes any string.
template <>
struct Codec<TaskStatus> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const TaskStatus& v) {
    return J(v.str());
  }
  // Leaves the type check to the string codec and passes its error on unchanged; the slug is not
  // compared with any workflow.
  static Decoded<TaskStatus> decode(const Node& n, const DecodeCtx& ctx) {
    auto s = Codec<std::string>::decode(n, ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    return TaskStatus(std::move(*s));
  }
  static std::string_view schema_name() { return "TaskStatus"; }
  static json::Value schema_body(schema::Generator&) {
    json::Value s = json::Value::object();
    s["type"] = "string";
    s["description"] = std::string(kTaskStatusDoc);
    return s;
  }
  // Refers to the shared `TaskStatus` definition, whose content `schema_body` supplies, instead of
  // repeating that body at each use.
  static json::Value schema(schema::Generator& g) { return g.ref<TaskStatus>(); }
};

}  // namespace corvane::record
