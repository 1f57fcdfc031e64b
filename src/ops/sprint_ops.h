#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/record.h"
#include "common/time.h"
#include "ops/mutation.h"
#include "ops/operation.h"
#include "parser/planning_file.h"

namespace corvane {

// The input of "sprint.create".
struct SprintCreateInput {
  std::string name;
  std::optional<std::string> description;
  Date start_date;
  Date end_date;
  std::optional<std::string> status;
  std::string body;

  template <class V>
  static void describe(V& v) {
    using I = SprintCreateInput;
    const record::Default<record::Null> null{};
    v.record("SprintCreateInput");
    v.field("name", &I::name);
    v.field("description", &I::description, null);
    v.field("start_date", &I::start_date);
    v.field("end_date", &I::end_date);
    v.field("status", &I::status, null);
    v.field("body", &I::body, record::Default{""});
  }
};

// The output of "sprint.create".
struct SprintCreateOutput {
  std::string id;
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("SprintCreateOutput");
    v.field("id", &SprintCreateOutput::id);
    v.field("path", &SprintCreateOutput::path);
  }
};

// The input of "sprint.update": what is absent or null stays; each `clear_<field>` applies
// before its field.
struct SprintUpdateInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> clear_description;
  std::optional<Date> start_date;
  std::optional<Date> end_date;
  std::optional<std::string> status;
  std::optional<bool> clear_status;
  std::optional<std::string> body;

  template <class V>
  static void describe(V& v) {
    using I = SprintUpdateInput;
    const record::Default<record::Null> null{};
    v.record("SprintUpdateInput");
    v.field("id", &I::id);
    v.field("name", &I::name, null);
    v.field("description", &I::description, null);
    v.field("clear_description", &I::clear_description, null);
    v.field("start_date", &I::start_date, null);
    v.field("end_date", &I::end_date, null);
    v.field("status", &I::status, null);
    v.field("clear_status", &I::clear_status, null);
    v.field("body", &I::body, null);
  }
};

// The input of "sprint.delete".
struct SprintDeleteInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("SprintDeleteInput");
    v.field("id", &SprintDeleteInput::id);
  }
};

// The input of "sprint.list".
struct SprintListInput {
  bool active_only = false;

  template <class V>
  static void describe(V& v) {
    v.record("SprintListInput");
    v.field("active_only", &SprintListInput::active_only, record::Default{false},
            record::Doc{"When `true`, only return sprints active today (`start <= today <= end`)."});
  }
};

// The input of "sprint.read".
struct SprintReadInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("SprintReadInput");
    v.field("id", &SprintReadInput::id);
  }
};

namespace sprint_ops {

// How far through its calendar days a sprint is on `today`: {day, is_active, is_overdue,
// not_started, progress_pct, total_days}. A sprint ending before it starts counts as one day.
json::Value sprint_progress(const Date& start, const Date& end, const Date& today);

// The sprint object: the front matter's fields, null where absent, and "extra"; keys sorted.
json::Value sprint_to_json(const SprintMetadata& m);

// A new sprint under `id`, created and updated now.
SprintFile new_sprint(const SprintCreateInput& input, const EntityId& id);

// Merges a partial update, stamping `updated_at`; cannot fail.
void apply_sprint_update(SprintFile& file, const SprintUpdateInput& input);

}  // namespace sprint_ops

// "sprint.create": takes the next sprint number and writes sprints/<id>.md.
class SprintCreateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "sprint.create"; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "sprint.update": merges a partial update into one sprint file.
class SprintUpdateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "sprint.update"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "sprint.delete": removes one sprint file and reports how many tasks still name the sprint.
class SprintDeleteOp : public MutatingOp {
 public:
  std::string_view name() const override { return "sprint.delete"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "sprint.list": every readable sprint with its time progress, optionally only today's.
class SprintListOp : public Operation {
 public:
  std::string_view name() const override { return "sprint.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "sprint.read": one sprint with its body and time progress.
class SprintReadOp : public Operation {
 public:
  std::string_view name() const override { return "sprint.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

}  // namespace corvane
