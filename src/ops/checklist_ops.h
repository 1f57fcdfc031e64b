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

// The input of "checklist.add".
struct ChecklistAddInput {
  std::string task_id;
  std::string text;

  template <class V>
  static void describe(V& v) {
    v.record("ChecklistAddInput");
    v.field("task_id", &ChecklistAddInput::task_id);
    v.field("text", &ChecklistAddInput::text);
  }
};

// The input of "checklist.update".
struct ChecklistUpdateInput {
  std::string task_id;
  Uuid item_id;
  std::string text;

  template <class V>
  static void describe(V& v) {
    v.record("ChecklistUpdateInput");
    v.field("task_id", &ChecklistUpdateInput::task_id);
    v.field("item_id", &ChecklistUpdateInput::item_id);
    v.field("text", &ChecklistUpdateInput::text);
  }
};

// The input of "checklist.toggle"; without `done` the item's value flips.
struct ChecklistToggleInput {
  std::string task_id;
  Uuid item_id;
  std::optional<bool> done;

  template <class V>
  static void describe(V& v) {
    v.record("ChecklistToggleInput");
    v.field("task_id", &ChecklistToggleInput::task_id);
    v.field("item_id", &ChecklistToggleInput::item_id);
    v.field("done", &ChecklistToggleInput::done, record::Default<record::Null>{},
            record::Doc{"`None` flips the current value. `Some` sets it explicitly. Either way\n"
                        "`completed_at` is set to `now` on false\u2192true and cleared on "
                        "true\u2192false."});
  }
};

// The input of "checklist.delete".
struct ChecklistDeleteInput {
  std::string task_id;
  Uuid item_id;

  template <class V>
  static void describe(V& v) {
    v.record("ChecklistDeleteInput");
    v.field("task_id", &ChecklistDeleteInput::task_id);
    v.field("item_id", &ChecklistDeleteInput::item_id);
  }
};

// The shape of the four checklist operations: each rewrites one task file with its changed
// checklist and a new `updated_at`. Their preview shows no change, but reads and checks as the
// call does and fails as it would; their undo writes the task file's earlier text back.
class ChecklistOp : public MutatingOp {
 public:
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const final;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const final;
};

// "checklist.add": appends a new item.
class ChecklistAddOp : public ChecklistOp {
 public:
  std::string_view name() const override { return "checklist.add"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "checklist.update": replaces the text of the first item with the id.
class ChecklistUpdateOp : public ChecklistOp {
 public:
  std::string_view name() const override { return "checklist.update"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "checklist.toggle": sets or flips the done flag of the first item with the id.
class ChecklistToggleOp : public ChecklistOp {
 public:
  std::string_view name() const override { return "checklist.toggle"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "checklist.delete": removes every item with the id.
class ChecklistDeleteOp : public ChecklistOp {
 public:
  std::string_view name() const override { return "checklist.delete"; }
  json::Value input_schema() const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

}  // namespace corvane
