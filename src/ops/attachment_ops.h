#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/json_fwd.h"
#include "common/record.h"
#include "common/uuid.h"
#include "ops/mutation.h"
#include "ops/operation.h"
#include "parser/entity_id.h"
#include "store/root_dir.h"

namespace corvane {

// The input of "task.attachment.add".
struct TaskAttachmentAddInput {
  std::string task_id;
  std::string filename;
  std::string content_base64;
  std::optional<std::string> content_type;

  template <class V>
  static void describe(V& v) {
    using I = TaskAttachmentAddInput;
    v.record("TaskAttachmentAddInput");
    v.field("task_id", &I::task_id);
    v.field("filename", &I::filename);
    v.field("content_base64", &I::content_base64,
            record::Doc{"File contents, base64-standard-encoded. Transport choice is base64\n"
                        "over JSON IPC so payloads stay terse; see the A3 plan note in\n"
                        "CHANGELOG for the rationale."});
    v.field("content_type", &I::content_type, record::Default<record::Null>{});
  }
};

// The input of "task.attachment.remove".
struct TaskAttachmentRemoveInput {
  std::string task_id;
  std::string attachment_id;

  template <class V>
  static void describe(V& v) {
    v.record("TaskAttachmentRemoveInput");
    v.field("task_id", &TaskAttachmentRemoveInput::task_id);
    v.field("attachment_id", &TaskAttachmentRemoveInput::attachment_id);
  }
};

// The input of "task.attachment.read", shaped like the removal's.
struct TaskAttachmentReadInput {
  std::string task_id;
  std::string attachment_id;

  template <class V>
  static void describe(V& v) {
    v.record("TaskAttachmentReadInput");
    v.field("task_id", &TaskAttachmentReadInput::task_id);
    v.field("attachment_id", &TaskAttachmentReadInput::attachment_id);
  }
};

// Undo record of an added attachment: the task text as read before, and the stored file.
struct UndoAttachmentAdd {
  std::string task_path;
  std::string task_before;
  std::string attachment_abs_path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoAttachmentAdd");
    v.field("task_path", &UndoAttachmentAdd::task_path);
    v.field("task_before", &UndoAttachmentAdd::task_before);
    v.field("attachment_abs_path", &UndoAttachmentAdd::attachment_abs_path);
  }
};

// Undo record of a removed attachment: also the removed bytes as base64, null when there was no
// file, or a link, a FIFO or a device in its place.
struct UndoAttachmentRemove {
  std::string task_path;
  std::string task_before;
  std::string attachment_abs_path;
  std::optional<std::string> attachment_bytes_b64;

  template <class V>
  static void describe(V& v) {
    v.record("UndoAttachmentRemove");
    v.field("task_path", &UndoAttachmentRemove::task_path);
    v.field("task_before", &UndoAttachmentRemove::task_before);
    v.field("attachment_abs_path", &UndoAttachmentRemove::attachment_abs_path);
    v.field("attachment_bytes_b64", &UndoAttachmentRemove::attachment_bytes_b64,
            record::NotRequired{});
  }
};

namespace attachment_ops {

// The file name trimmed of white space, or the Internal error of the first rule it breaks.
[[nodiscard]] Result<std::string> validate_filename(std::string_view filename);

// <root>/attachments/<task>/<id>__<file name>, its folder resolved under the root; a link in the
// file's own place is not followed.
[[nodiscard]] Result<std::filesystem::path> attachment_abs_path(const store::RootDir& root,
                                                                const EntityId& task_id,
                                                                const Uuid& id,
                                                                std::string_view filename);

// "attachments/<task>/<id>__<file name>", with forward slashes.
std::string attachment_rel_path(const EntityId& task_id, const Uuid& id, std::string_view filename);

// Stores the bytes of a base64 text that base64::decoded_size accepted at a path that
// `attachment_abs_path` gave, taking them piece by piece from its decoder into the file, and
// creating the task's folder, all beneath the project's root.
[[nodiscard]] Status write_attachment_file(const store::RootDir& root,
                                           const std::filesystem::path& path,
                                           base64::PieceDecoder& decoder);

// The bytes of a recorded `rel_path`, which must lead to a file under the root; read beneath it.
[[nodiscard]] Result<std::string> read_attachment_file(const store::RootDir& root,
                                                       std::string_view rel_path);

// The local user's identity id, else "anonymous".
std::string current_author();

}  // namespace attachment_ops

// The two attachment changes: mutating, with an empty preview that reads and checks as the call
// does and fails as it would.
class AttachmentChangeOp : public Operation {
 public:
  bool is_mutating() const final { return true; }
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const final;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const final;

 protected:
  // Decodes and checks the input, then makes the change; a preview stops before the first write.
  [[nodiscard]] virtual Result<json::Value> change(const OpContext& ctx, json::Value& input,
                                                   mutation::Mode mode, AuditSink& sink) const = 0;
};

// "task.attachment.add": stores a file and lists it on the task.
class TaskAttachmentAddOp : public AttachmentChangeOp {
 public:
  std::string_view name() const override { return "task.attachment.add"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<json::Value> change(const OpContext& ctx, json::Value& input,
                                           mutation::Mode mode, AuditSink& sink) const override;
};

// "task.attachment.remove": unlists an attachment and deletes its file.
class TaskAttachmentRemoveOp : public AttachmentChangeOp {
 public:
  std::string_view name() const override { return "task.attachment.remove"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<json::Value> change(const OpContext& ctx, json::Value& input,
                                           mutation::Mode mode, AuditSink& sink) const override;
};

// "task.attachment.read": an attachment's record and its current bytes.
class TaskAttachmentReadOp : public Operation {
 public:
  std::string_view name() const override { return "task.attachment.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

}  // namespace corvane
