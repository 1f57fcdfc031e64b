#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/record.h"
#include "common/uuid.h"
#include "ops/mutation.h"
#include "ops/operation.h"

namespace corvane {

// The input of "comment.add".
struct CommentAddInput {
  std::string task_id;
  std::string body;
  std::optional<std::string> author;

  template <class V>
  static void describe(V& v) {
    v.record("CommentAddInput");
    v.field("task_id", &CommentAddInput::task_id);
    v.field("body", &CommentAddInput::body);
    v.field("author", &CommentAddInput::author, record::Default<record::Null>{});
  }
};

// The input of "comment.update".
struct CommentUpdateInput {
  std::string task_id;
  Uuid comment_id;
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("CommentUpdateInput");
    v.field("task_id", &CommentUpdateInput::task_id);
    v.field("comment_id", &CommentUpdateInput::comment_id);
    v.field("body", &CommentUpdateInput::body);
  }
};

// The input of "comment.delete".
struct CommentDeleteInput {
  std::string task_id;
  Uuid comment_id;

  template <class V>
  static void describe(V& v) {
    v.record("CommentDeleteInput");
    v.field("task_id", &CommentDeleteInput::task_id);
    v.field("comment_id", &CommentDeleteInput::comment_id);
  }
};

// The input of "comment.list".
struct CommentListInput {
  std::string task_id;

  template <class V>
  static void describe(V& v) {
    v.record("CommentListInput");
    v.field("task_id", &CommentListInput::task_id);
  }
};

// Undo record of a comment change: the whole comments file as it was, or null when there was
// none.
struct UndoComment {
  std::string path;
  std::optional<std::string> before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoComment");
    v.field("path", &UndoComment::path);
    v.field("before", &UndoComment::before);
  }
  friend bool operator==(const UndoComment&, const UndoComment&) = default;
};

namespace comment_ops {

// Writes the comments file of an `UndoComment` record back, or removes it when the record holds
// no earlier text. The index is not touched.
[[nodiscard]] Status apply_undo_comment(const OpContext& ctx, std::string_view undo_data);

}  // namespace comment_ops

// The three comment changes: mutating, an empty preview (the change is not shown, but the
// preview reads and checks as the call does and fails as it would), and an undo that restores the
// whole comments file.
class CommentChangeOp : public Operation {
 public:
  bool is_mutating() const final { return true; }
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const final;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const final;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const final;

 protected:
  // Decodes and checks the input and makes the change to the task's comments; a preview stops
  // before saving them.
  [[nodiscard]] virtual Result<json::Value> change(const OpContext& ctx, const json::Value& input,
                                                   mutation::Mode mode, AuditSink& sink) const = 0;
};

// "comment.add": appends a comment to a task's comments file.
class CommentAddOp : public CommentChangeOp {
 public:
  std::string_view name() const override { return "comment.add"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<json::Value> change(const OpContext& ctx, const json::Value& input,
                                           mutation::Mode mode, AuditSink& sink) const override;
};

// "comment.update": replaces the body of the first comment with the id.
class CommentUpdateOp : public CommentChangeOp {
 public:
  std::string_view name() const override { return "comment.update"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<json::Value> change(const OpContext& ctx, const json::Value& input,
                                           mutation::Mode mode, AuditSink& sink) const override;
};

// "comment.delete": removes every comment with the id.
class CommentDeleteOp : public CommentChangeOp {
 public:
  std::string_view name() const override { return "comment.delete"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<json::Value> change(const OpContext& ctx, const json::Value& input,
                                           mutation::Mode mode, AuditSink& sink) const override;
};

// "comment.list": a task's comments in file order.
class CommentListOp : public Operation {
 public:
  std::string_view name() const override { return "comment.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

}  // namespace corvane
