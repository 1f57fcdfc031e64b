#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "common/record.h"
#include "ops/operation.h"
#include "project/project_file.h"

namespace corvane {

// The input of "project.update_statuses": the whole new workflow, in order.
struct ProjectUpdateStatusesInput {
  std::vector<StatusDef> statuses;

  template <class V>
  static void describe(V& v) {
    v.record("ProjectUpdateStatusesInput");
    v.field("statuses", &ProjectUpdateStatusesInput::statuses);
  }
};

// Undo record of "project.update_statuses": the list project.json held before.
struct UndoProjectStatuses {
  std::vector<StatusDef> before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoProjectStatuses");
    v.field("before", &UndoProjectStatuses::before);
  }
  friend bool operator==(const UndoProjectStatuses&, const UndoProjectStatuses&) = default;
};

// The input of "project.update_fields": the whole new list of custom fields.
struct ProjectUpdateFieldsInput {
  std::vector<CustomField> fields;

  template <class V>
  static void describe(V& v) {
    v.record("ProjectUpdateFieldsInput");
    v.field("fields", &ProjectUpdateFieldsInput::fields);
  }
};

// Undo record of "project.update_fields": the list project.json held before.
struct UndoProjectFields {
  std::vector<CustomField> before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoProjectFields");
    v.field("before", &UndoProjectFields::before);
  }
  friend bool operator==(const UndoProjectFields&, const UndoProjectFields&) = default;
};

// The input of "project.update_image": a source file sets the image, none clears it.
struct ProjectUpdateImageInput {
  std::optional<std::string> source_path;

  template <class V>
  static void describe(V& v) {
    v.record("ProjectUpdateImageInput");
    v.field("source_path", &ProjectUpdateImageInput::source_path,
            record::Default<record::Null>{},
            record::Doc{"Absolute path to the source image file. `Some(path)` copies it into the\n"
                        "project and sets the image; `None` clears any existing project image."});
  }
};

// Undo record of "project.update_image": the earlier field, the earlier picture's bytes when
// there was one to keep, and the file the call wrote.
struct UndoProjectImage {
  std::optional<std::string> prior_field;
  std::optional<std::string> prior_abs_path;
  std::optional<std::string> prior_bytes_b64;
  std::optional<std::string> wrote_abs_path;

  template <class V>
  static void describe(V& v) {
    using U = UndoProjectImage;
    const record::Default<record::Null> null{};
    // The array form gives all four, each as null when there is no value: a short array would
    // otherwise read as "no image" and clear the picture.
    const record::RequiredInArray all{};
    v.record("UndoProjectImage");
    v.field("prior_field", &U::prior_field, null, all);
    v.field("prior_abs_path", &U::prior_abs_path, null, all);
    v.field("prior_bytes_b64", &U::prior_bytes_b64, null, all);
    v.field("wrote_abs_path", &U::wrote_abs_path, null, all);
  }
  friend bool operator==(const UndoProjectImage&, const UndoProjectImage&) = default;
};

// The largest project image accepted, in bytes.
inline constexpr std::uint64_t kMaxProjectImageBytes = 5'242'880;

// The workflow rules: todo first, done last, kebab-case ids, no blank label, no repeated id.
[[nodiscard]] Status validate_status_workflow(const std::vector<StatusDef>& statuses);

// The custom-field rules: a non-empty id that is no reserved key, a label, no repeated id,
// options for a select field.
[[nodiscard]] Status validate_custom_fields(const std::vector<CustomField>& fields);

// The lower-cased extension of an image source, when it is one of the allowed ones.
[[nodiscard]] Result<std::string> project_image_extension(std::string_view source);

// "project.update_statuses": replaces the status workflow; refuses to drop a status in use.
class ProjectUpdateStatusesOp : public Operation {
 public:
  std::string_view name() const override { return "project.update_statuses"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

// "project.update_fields": replaces the custom field definitions.
class ProjectUpdateFieldsOp : public Operation {
 public:
  std::string_view name() const override { return "project.update_fields"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

// "project.update_image": copies a picture to assets/project-image.<ext>, or clears it.
class ProjectUpdateImageOp : public Operation {
 public:
  std::string_view name() const override { return "project.update_image"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

}  // namespace corvane
