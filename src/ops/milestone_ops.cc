/*
 * Lists, reads, creates, updates and deletes milestones, each of which is one file in the project.
 * List and read go to the files directly and return JSON. Create, update and delete decode their
 * input and return a `Plan` built by the shared `planning` helpers, to which create and update
 * also pass the milestone's own steps for filling in and serializing a file. Their `undo` methods
 * work from the `undo_data` text they are handed, not from state kept in the operation. A failed
 * decode or check ends a call with that error before any planning starts.
 */
#include "ops/milestone_ops.h"

#include "common/record_view.h"
#include "ops/planning.h"
#include "parser/entity_files.h"
#include "store/paths.h"

namespace corvane {
namespace {

using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

// A given parent must be a valid identifier: the file would not read back otherwise.
Status check_parent(const std::optional<EntityId>& parent) {
  if (!parent) return {};
  // The identifier's text is parsed again although it already sits in an `EntityId`; the parsed
  // value is dropped and just a failure matters.
  auto ok = EntityId::parse(parent->str());
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

}  // namespace

namespace milestone_ops {

// List and read both go through here, so a milestone's metadata has the same form in either
// result.
json::Value milestone_to_json(const MilestoneMetadata& m) { return record::view_value(m); }

MilestoneFile new_milestone(const MilestoneCreateInput& in, const EntityId& id) {
  // Read once, so that `created_at` and `updated_at` are equal in a new milestone.
  const Instant now = Instant::now();
  MilestoneFile f;
  MilestoneMetadata& m = f.metadata;
  m.id = id;
  m.name = in.name;
  m.description = in.description;
  m.date = in.date;
  m.parent_id = in.parent_id;
  m.project = in.project;
  m.status = in.status;
  m.created_at = now;
  m.updated_at = now;
  f.body = in.body;
  return f;
}

// Changes the file in place. Name, date and body have no clear flag, so an update can replace them
// but has no way to ask for their removal. The id and `created_at` are left alone.
void apply_milestone_update(MilestoneFile& file, const MilestoneUpdateInput& in) {
  MilestoneMetadata& m = file.metadata;
  planning::set_if_given(m.name, in.name);
  planning::set_or_clear(m.description, in.description, in.clear_description);
  planning::set_if_given(m.date, in.date);
  planning::set_or_clear(m.parent_id, in.parent_id, in.clear_parent_id);
  planning::set_or_clear(m.project, in.project, in.clear_project);
  planning::set_or_clear(m.status, in.status, in.clear_status);
  planning::set_if_given(file.body, in.body);
  // Set even when the input gives no field to change.
  m.updated_at = Instant::now();
}

}  // namespace milestone_ops

// ---- milestone.list -------------------------------------------------------------------------

json::Value MilestoneListOp::input_schema() const {
  return schema::root_schema<MilestoneListInput>();
}

Result<json::Value> MilestoneListOp::execute(const OpContext& ctx, json::Value input,
                                             AuditSink&) const {
  auto in = decode_input<MilestoneListInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto paths = store::list_milestone_files(ctx.project.dir);
  if (!paths) return std::unexpected(std::move(paths.error()));
  json::Value out = json::Value::array();
  for (const auto& path : *paths) {
    auto file = parser::read_milestonefile(ctx.project.dir, path);
    // A file that cannot be read or parsed is left out without a message, so one bad file does not
    // fail the list; a failure to list the files does.
    if (!file) continue;
    const MilestoneMetadata& m = file->metadata;
    // Both bounds are inclusive: with `after` 2025-03-01 and `before` 2025-03-31, milestones dated
    // on either of those days stay and one dated 2025-04-01 is skipped.
    if (in->after && m.date < *in->after) continue;
    if (in->before && *in->before < m.date) continue;
    // Compared as text. A milestone without a parent never matches a given filter.
    if (in->parent_id && (!m.parent_id || m.parent_id->str() != *in->parent_id)) continue;
    json::Value v = milestone_ops::milestone_to_json(m);
    // Sits beside the metadata fields here, whereas `milestone.read` keeps the metadata in an
    // object of its own.
    v["path"] = path_text(path);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- milestone.read -------------------------------------------------------------------------

json::Value MilestoneReadOp::input_schema() const {
  return schema::root_schema<MilestoneReadInput>();
}

Result<json::Value> MilestoneReadOp::execute(const OpContext& ctx, json::Value input,
                                             AuditSink&) const {
  auto in = decode_input<MilestoneReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // A malformed id ends here, before a path is derived from it.
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = parser::entity_file_inside(ctx.project.dir, EntityKind::Milestone, *id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = parser::read_milestonefile(ctx.project.dir, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  json::Value out = json::Value::object();
  out["body"] = file->body;
  out["kind"] = "milestone";
  out["metadata"] = milestone_ops::milestone_to_json(file->metadata);
  out["path"] = path_text(*path);
  return out;
}

// ---- milestone.create -----------------------------------------------------------------------

json::Value MilestoneCreateOp::input_schema() const {
  return schema::root_schema<MilestoneCreateInput>();
}

json::Value MilestoneCreateOp::output_schema() const {
  return schema::root_schema<MilestoneCreateOutput>();
}

Result<Plan> MilestoneCreateOp::plan(const OpContext& ctx, const json::Value& input,
                                     Mode mode) const {
  auto in = decode_input<MilestoneCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = check_parent(in->parent_id); !ok) return std::unexpected(std::move(ok.error()));
  return planning::plan_create<MilestoneCreateOutput>(
      ctx, EntityKind::Milestone, IndexKind::Milestone, mode,
      [&](const EntityId& id) { return milestone_ops::new_milestone(*in, id); },
      parser::serialize_milestonefile);
}

Status MilestoneCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::remove_created_file(ctx, undo_data);
}

// ---- milestone.update -----------------------------------------------------------------------

json::Value MilestoneUpdateOp::input_schema() const {
  return schema::root_schema<MilestoneUpdateInput>();
}

Result<Plan> MilestoneUpdateOp::plan(const OpContext& ctx, const json::Value& input,
                                     Mode mode) const {
  auto in = decode_input<MilestoneUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // Checked ahead of the parent, so when both are malformed the error is about the id. The parsed
  // value is dropped and the text is passed on.
  if (auto ok = EntityId::parse(in->id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_parent(in->parent_id); !ok) return std::unexpected(std::move(ok.error()));
  return planning::plan_update(
      ctx, EntityKind::Milestone, IndexKind::Milestone, mode, in->id,
      parser::parse_milestonefile,
      [&](MilestoneFile& f) -> Status {
        milestone_ops::apply_milestone_update(f, *in);
        return {};
      },
      parser::serialize_milestonefile);
}

Status MilestoneUpdateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_updated_file(ctx, undo_data);
}

// ---- milestone.delete -----------------------------------------------------------------------

json::Value MilestoneDeleteOp::input_schema() const {
  return schema::root_schema<MilestoneDeleteInput>();
}

// The mode is ignored: the plan is built the same way whichever one is asked for.
Result<Plan> MilestoneDeleteOp::plan(const OpContext& ctx, const json::Value& input,
                                     Mode) const {
  auto in = decode_input<MilestoneDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  return planning::plan_delete(ctx, EntityKind::Milestone, IndexKind::Milestone, in->id);
}

Status MilestoneDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  // Unlike the undo of create and update, this one passes the index kind along for the file that
  // comes back.
  return undo::restore_deleted_file(ctx, undo_data, IndexKind::Milestone);
}

}  // namespace corvane
