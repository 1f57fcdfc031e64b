#pragma once

#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/record.h"
#include "ops/mutation.h"
#include "ops/operation.h"

namespace corvane {

// The input of "doc.read".
struct DocReadInput {
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("DocReadInput");
    v.field("path", &DocReadInput::path,
            record::Doc{"Project-relative path under `<root>/docs/`, e.g. `notes/intro.md`."});
  }
};

// The input of "doc.update".
struct DocUpdateInput {
  std::string path;
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("DocUpdateInput");
    v.field("path", &DocUpdateInput::path,
            record::Doc{"Project-relative path under `<root>/docs/`."});
    v.field("body", &DocUpdateInput::body,
            record::Doc{"New body content. Existing YAML frontmatter (if any) is preserved "
                        "verbatim."});
  }
};

// The input of "doc.delete".
struct DocDeleteInput {
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("DocDeleteInput");
    v.field("path", &DocDeleteInput::path,
            record::Doc{"Project-relative path under `<root>/docs/`."});
  }
};

// Undo record of "doc.update": write the earlier text back.
struct UndoDocUpdate {
  std::string path;
  std::string before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoDocUpdate");
    v.field("path", &UndoDocUpdate::path);
    v.field("before", &UndoDocUpdate::before);
  }
  friend bool operator==(const UndoDocUpdate&, const UndoDocUpdate&) = default;
};

// A document's text with its body replaced: the front-matter block is kept byte for byte (a
// byte-order mark, both "---" lines and their line endings); a text without a complete block
// becomes the new body alone. A closing line at the very end of the text gets the opening
// line's line ending before a non-empty body, so the block stays closed.
std::string replace_doc_body(std::string_view text, std::string_view body);

// "doc.read": a document's body, title, task-style front matter and paths.
class DocReadOp : public Operation {
 public:
  std::string_view name() const override { return "doc.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "doc.update": replaces a document's body, keeping its front matter.
class DocUpdateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "doc.update"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "doc.delete": removes a document file and its index rows.
class DocDeleteOp : public MutatingOp {
 public:
  std::string_view name() const override { return "doc.delete"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

}  // namespace corvane
