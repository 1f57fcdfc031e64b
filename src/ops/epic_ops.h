#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/record.h"
#include "index/index_db.h"
#include "ops/mutation.h"
#include "ops/operation.h"
#include "parser/planning_file.h"

namespace corvane {

// The input of "epic.create".
struct EpicCreateInput {
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> color;
  std::string body;

  template <class V>
  static void describe(V& v) {
    using I = EpicCreateInput;
    const record::Default<record::Null> null{};
    v.record("EpicCreateInput");
    v.field("name", &I::name);
    v.field("code", &I::code, null);
    v.field("description", &I::description, null);
    v.field("status", &I::status, null);
    v.field("color", &I::color, null);
    v.field("body", &I::body, record::Default{""});
  }
};

// The output of "epic.create".
struct EpicCreateOutput {
  std::string id;
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("EpicCreateOutput");
    v.field("id", &EpicCreateOutput::id);
    v.field("path", &EpicCreateOutput::path);
  }
};

// The input of "epic.update": what is absent or null stays; each `clear_<field>` applies before
// its field.
struct EpicUpdateInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> code;
  std::optional<bool> clear_code;
  std::optional<std::string> description;
  std::optional<bool> clear_description;
  std::optional<std::string> status;
  std::optional<bool> clear_status;
  std::optional<std::string> color;
  std::optional<bool> clear_color;
  std::optional<std::string> body;

  template <class V>
  static void describe(V& v) {
    using I = EpicUpdateInput;
    const record::Default<record::Null> null{};
    v.record("EpicUpdateInput");
    v.field("id", &I::id);
    v.field("name", &I::name, null);
    v.field("code", &I::code, null);
    v.field("clear_code", &I::clear_code, null);
    v.field("description", &I::description, null);
    v.field("clear_description", &I::clear_description, null);
    v.field("status", &I::status, null);
    v.field("clear_status", &I::clear_status, null);
    v.field("color", &I::color, null);
    v.field("clear_color", &I::clear_color, null);
    v.field("body", &I::body, null);
  }
};

// The input of "epic.delete".
struct EpicDeleteInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("EpicDeleteInput");
    v.field("id", &EpicDeleteInput::id);
  }
};

// The input of "epic.list".
struct EpicListInput {
  std::optional<std::string> status;

  template <class V>
  static void describe(V& v) {
    v.record("EpicListInput");
    v.field("status", &EpicListInput::status, record::Default{record::Null{}},
            record::Doc{"Optional status filter \u2014 only return epics with this status value."});
  }
};

// The input of "epic.read".
struct EpicReadInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("EpicReadInput");
    v.field("id", &EpicReadInput::id);
  }
};

// The input of "epic.activity".
struct EpicActivityInput {
  std::string epic_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  template <class V>
  static void describe(V& v) {
    using I = EpicActivityInput;
    v.record("EpicActivityInput");
    v.field("epic_id", &I::epic_id);
    v.field("limit", &I::limit, record::As<record::Nullable<record::Usize>>{},
            record::Default{record::Null{}});
    v.field("offset", &I::offset, record::As<record::Nullable<record::Usize>>{},
            record::Default{record::Null{}});
  }
};

namespace epic_ops {

// The tasks of one epic in the index, by the epic's name: all of them, and those whose status is
// exactly "done", "in-progress" and "blocked". A poisoned index lock or a failing query gives all
// zero. Takes the index lock itself.
struct EpicTaskCounts {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t in_progress = 0;
  std::int64_t blocked = 0;
};
EpicTaskCounts count_epic_tasks(const index::IndexHandle& index, std::string_view epic_name);

// The counts of every epic name the index holds, from one pass over the index, by name. An epic
// name missing from the map has no tasks. A poisoned index lock or a failing query gives an empty
// map, so every epic counts zero. Takes the index lock itself.
std::map<std::string, EpicTaskCounts, std::less<>> count_all_epic_tasks(
    const index::IndexHandle& index);

// The progress object {blocked, done_tasks, in_progress, progress_pct, total_tasks}.
json::Value epic_progress(const index::IndexHandle& index, std::string_view epic_name);
json::Value epic_progress(const EpicTaskCounts& counts);

// The epic object: the front matter's fields, null where absent, and "extra"; keys sorted.
json::Value epic_to_json(const EpicMetadata& m);

// A new epic under `id`, created and updated now.
EpicFile new_epic(const EpicCreateInput& input, const EntityId& id);

// Merges a partial update, stamping `updated_at`; cannot fail.
void apply_epic_update(EpicFile& file, const EpicUpdateInput& input);

}  // namespace epic_ops

// "epic.create": takes the next epic number and writes epics/<id>.md.
class EpicCreateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "epic.create"; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "epic.update": merges a partial update into one epic file.
class EpicUpdateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "epic.update"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "epic.delete": removes one epic file and reports how many tasks still name the epic.
class EpicDeleteOp : public MutatingOp {
 public:
  std::string_view name() const override { return "epic.delete"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "epic.list": every readable epic with its progress, optionally only those of one status.
class EpicListOp : public Operation {
 public:
  std::string_view name() const override { return "epic.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "epic.read": one epic with its body and progress.
class EpicReadOp : public Operation {
 public:
  std::string_view name() const override { return "epic.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "epic.activity": the epic's own audit events and its tasks' field changes and comments,
// newest first, one page at a time.
class EpicActivityOp : public Operation {
 public:
  std::string_view name() const override { return "epic.activity"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

}  // namespace corvane
