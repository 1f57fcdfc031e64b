/*
 * Declares the list, read, create, update and delete operations on milestones, together with the
 * records that describe their JSON input and, for create, the output. The two reading operations
 * implement `execute` themselves. The three that change files supply only a `plan`:
 * `MutatingOp::execute` carries it out through `mutation::commit`, which applies the file changes
 * and then records one audit entry, while `MutatingOp::preview` checks the same plan and shows it.
 * Each of these three also has an `undo`, so the undo record that its `plan` stores and the data
 * its `undo` decodes have to stay in the same format.
 */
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

// The input of "milestone.list": inclusive date bounds and a parent, each optional.
struct MilestoneListInput {
  std::optional<Date> after;
  std::optional<Date> before;
  std::optional<std::string> parent_id;

  // Works on the type, not on an instance: the visitor receives each key with a pointer to its
  // member, so one description serves any visitor with `record` and `field`. A member left out
  // here stays unknown to all of them.
  template <class V>
  static void describe(V& v) {
    using I = MilestoneListInput;
    // Pairs with the `std::optional` members: a key that defaults to null needs a member that can
    // hold "no value".
    const record::Default<record::Null> null{};
    v.record("MilestoneListInput");
    v.field("after", &I::after, null,
            record::Doc{"Optional inclusive lower bound on milestone `date`."});
    v.field("before", &I::before, null,
            record::Doc{"Optional inclusive upper bound on milestone `date`."});
    v.field("parent_id", &I::parent_id, null,
            record::Doc{"Optional parent (epic/task) filter \u2014 only milestones under this id."});
  }
};

// The input of "milestone.read".
struct MilestoneReadInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("MilestoneReadInput");
    v.field("id", &MilestoneReadInput::id);
  }
};

// The input of "milestone.delete".
struct MilestoneDeleteInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("MilestoneDeleteInput");
    v.field("id", &MilestoneDeleteInput::id);
  }
};

// The input of "milestone.create".
struct MilestoneCreateInput {
  std::string name;
  std::optional<std::string> description;
  // Neither optional nor given a default in `describe`, unlike `parent_id` and `status`, so a
  // milestone cannot be created without a date.
  Date date;
  std::optional<EntityId> parent_id;
  std::optional<std::string> project;
  std::optional<std::string> status;
  std::string body;

  template <class V>
  static void describe(V& v) {
    using I = MilestoneCreateInput;
    const record::Default<record::Null> null{};
    v.record("MilestoneCreateInput");
    v.field("name", &I::name);
    v.field("description", &I::description, null);
    v.field("date", &I::date);
    v.field("parent_id", &I::parent_id, null);
    v.field("project", &I::project, null);
    v.field("status", &I::status, null);
    // The default is empty text rather than null because `body` is a plain string: leaving the key
    // out and passing "" give the same value.
    v.field("body", &I::body, record::Default{""});
  }
};

// The output of "milestone.create".
struct MilestoneCreateOutput {
  std::string id;
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("MilestoneCreateOutput");
    v.field("id", &MilestoneCreateOutput::id);
    v.field("path", &MilestoneCreateOutput::path);
  }
};

// The input of "milestone.update": what is absent or null stays; each `clear_<field>` applies
// before its field.
struct MilestoneUpdateInput {
  std::string id;
  // `name` and `date` have no `clear_` flag, in line with create, which requires both: an update
  // can replace them but not take them away.
  std::optional<std::string> name;
  std::optional<std::string> description;
  // Since the flag applies before its field, sending it as true together with `description` "x"
  // ends with "x"; sent alone, it removes the description.
  std::optional<bool> clear_description;
  std::optional<Date> date;
  std::optional<EntityId> parent_id;
  std::optional<bool> clear_parent_id;
  std::optional<std::string> project;
  std::optional<bool> clear_project;
  std::optional<std::string> status;
  std::optional<bool> clear_status;
  // An empty string is a value here, distinct from an absent key: "" replaces the body with empty
  // text, while null keeps the old one.
  std::optional<std::string> body;

  template <class V>
  static void describe(V& v) {
    using I = MilestoneUpdateInput;
    const record::Default<record::Null> null{};
    v.record("MilestoneUpdateInput");
    v.field("id", &I::id);
    v.field("name", &I::name, null);
    v.field("description", &I::description, null);
    v.field("clear_description", &I::clear_description, null);
    v.field("date", &I::date, null);
    v.field("parent_id", &I::parent_id, null);
    v.field("clear_parent_id", &I::clear_parent_id, null);
    v.field("project", &I::project, null);
    v.field("clear_project", &I::clear_project, null);
    v.field("status", &I::status, null);
    v.field("clear_status", &I::clear_status, null);
    v.field("body", &I::body, null);
  }
};

namespace milestone_ops {

// The milestone object: every front-matter field, null where absent, and "extra"; keys sorted.
json::Value milestone_to_json(const MilestoneMetadata& m);

// A new milestone under `id`, created and updated now.
MilestoneFile new_milestone(const MilestoneCreateInput& input, const EntityId& id);

// Merges a partial update, stamping `updated_at`; cannot fail.
void apply_milestone_update(MilestoneFile& file, const MilestoneUpdateInput& input);

}  // namespace milestone_ops

// "milestone.list": the readable milestones, filtered by date range and parent.
class MilestoneListOp : public Operation {
 public:
  std::string_view name() const override { return "milestone.list"; }
  // Derives from `Operation` directly, so a call goes through neither `plan` nor
  // `mutation::commit`.
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "milestone.read": one milestone with its body.
class MilestoneReadOp : public Operation {
 public:
  std::string_view name() const override { return "milestone.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "milestone.create": takes the next milestone number and writes milestones/<id>.md.
class MilestoneCreateOp : public MutatingOp {
 public:
  // `MutatingOp::execute` passes this name to the audit entry, so changing it also changes what
  // new entries are recorded under.
  std::string_view name() const override { return "milestone.create"; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  // In Execute mode the project.json lock that guards the number taken must travel in
  // `Plan::held`. `commit` releases it only once the changes are applied; dropping it earlier
  // would let another process read the counter before the new file exists. In Preview mode nothing
  // may be written.
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "milestone.update": merges a partial update into one milestone file.
class MilestoneUpdateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "milestone.update"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  // A change planned with `IndexKind::Milestone` has its new text parsed by the milestone reader
  // before anything is written, in previews too; text that does not read back refuses the whole
  // plan.
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "milestone.delete": removes one milestone file.
class MilestoneDeleteOp : public MutatingOp {
 public:
  std::string_view name() const override { return "milestone.delete"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  // For a planned Delete with an index kind, `apply_changes` drops the index rows before the file,
  // and tries to restore them if the removal fails.
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

}  // namespace corvane
