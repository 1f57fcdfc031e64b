/*
 * Plans sprint creation, change and deletion, and answers sprint listing and reading directly. The
 * mutating operations decode their JSON input and hand the shared planning helpers a callback or
 * parser for sprint files; what they return is a plan, and each has an undo that works from the
 * undo data handed to it. The list and read operations load sprint files and build JSON from the
 * metadata, adding progress computed from the current UTC date. Date order is checked on both ways
 * in, creation and update, before a plan is returned.
 */
#include "ops/sprint_ops.h"

#include <algorithm>

#include "common/record_view.h"
#include "ops/planning.h"
#include "parser/entity_files.h"
#include "store/paths.h"

namespace corvane {
namespace {

using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

// Equal dates pass, so a sprint may last a single day. Both create and update go through this
// check, which keeps the rule the same for each.
Status check_dates(const Date& start, const Date& end) {
  if (end < start) {
    return std::unexpected(OpError::internal("sprint end_date must be on or after start_date"));
  }
  return {};
}

// The sprint object with its progress on `today` and its file's path.
json::Value listed_sprint(const SprintMetadata& m, const std::filesystem::path& path,
                          const Date& today) {
  // Progress and path go in beside the metadata keys, giving one flat object per sprint, whereas
  // sprint.read nests the metadata under its own key.
  json::Value v = sprint_ops::sprint_to_json(m);
  v["progress"] = sprint_ops::sprint_progress(m.start_date, m.end_date, today);
  v["path"] = path_text(path);
  return v;
}

}  // namespace

namespace sprint_ops {

// Both end dates count as sprint days. For a sprint from the 1st to the 14th, the span is 13 and
// total_days is 14; on the 3rd, elapsed is 2 and day is 3.
json::Value sprint_progress(const Date& start, const Date& end, const Date& today) {
  const std::int64_t span = end.days_since_epoch() - start.days_since_epoch();
  // A one-day or reversed range gives 1, so the total passed to progress_pct is never zero.
  const std::int64_t total_days = span > 0 ? span + 1 : 1;
  const std::int64_t elapsed = today.days_since_epoch() - start.days_since_epoch();
  // Keeps day within 1 and total_days: before the start it stays at 1, and after the end it stays
  // at the last day. The flags below tell those cases apart from a real first or last day.
  const std::int64_t day = elapsed < 0 ? 1 : std::min(elapsed + 1, total_days);
  json::Value v = json::Value::object();
  v["day"] = day;
  v["total_days"] = total_days;
  v["progress_pct"] = planning::progress_pct(day, total_days);
  v["is_active"] = start <= today && today <= end;
  v["is_overdue"] = end < today;
  v["not_started"] = today < start;
  return v;
}

json::Value sprint_to_json(const SprintMetadata& m) { return record::view_value(m); }

SprintFile new_sprint(const SprintCreateInput& in, const EntityId& id) {
  // Read once, so created_at and updated_at are equal in a new sprint.
  const Instant now = Instant::now();
  SprintFile f;
  SprintMetadata& m = f.metadata;
  m.id = id;
  m.name = in.name;
  m.description = in.description;
  m.start_date = in.start_date;
  m.end_date = in.end_date;
  m.status = in.status;
  m.created_at = now;
  m.updated_at = now;
  f.body = in.body;
  return f;
}

// Changes the loaded file in place and does not check the dates; the caller must do that
// afterwards. Description and status have separate clear flags, since a missing value alone cannot
// ask for removal.
void apply_sprint_update(SprintFile& file, const SprintUpdateInput& in) {
  SprintMetadata& m = file.metadata;
  planning::set_if_given(m.name, in.name);
  planning::set_or_clear(m.description, in.description, in.clear_description);
  planning::set_if_given(m.start_date, in.start_date);
  planning::set_if_given(m.end_date, in.end_date);
  planning::set_or_clear(m.status, in.status, in.clear_status);
  planning::set_if_given(file.body, in.body);
  m.updated_at = Instant::now();
}

}  // namespace sprint_ops

// ---- sprint.create --------------------------------------------------------------------------

json::Value SprintCreateOp::input_schema() const {
  return schema::root_schema<SprintCreateInput>();
}

json::Value SprintCreateOp::output_schema() const {
  return schema::root_schema<SprintCreateOutput>();
}

Result<Plan> SprintCreateOp::plan(const OpContext& ctx, const json::Value& input,
                                  Mode mode) const {
  auto in = decode_input<SprintCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = check_dates(in->start_date, in->end_date); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The id is not part of the input: plan_create supplies it to the callback, which builds the
  // sprint around it.
  return planning::plan_create<SprintCreateOutput>(
      ctx, EntityKind::Sprint, IndexKind::Sprint, mode,
      [&](const EntityId& id) { return sprint_ops::new_sprint(*in, id); },
      parser::serialize_sprintfile);
}

Status SprintCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::remove_created_file(ctx, undo_data);
}

// ---- sprint.update --------------------------------------------------------------------------

json::Value SprintUpdateOp::input_schema() const {
  return schema::root_schema<SprintUpdateInput>();
}

Result<Plan> SprintUpdateOp::plan(const OpContext& ctx, const json::Value& input,
                                  Mode mode) const {
  auto in = decode_input<SprintUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  return planning::plan_update(
      ctx, EntityKind::Sprint, IndexKind::Sprint, mode, in->id, parser::parse_sprintfile,
      [&](SprintFile& f) -> Status {
        sprint_ops::apply_sprint_update(f, *in);
        // Checked on the merged result, because an update may give just one date. With a stored
        // range of the 1st to the 14th, a new start on the 20th alone is refused.
        return check_dates(f.metadata.start_date, f.metadata.end_date);
      },
      parser::serialize_sprintfile);
}

Status SprintUpdateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_updated_file(ctx, undo_data);
}

// ---- sprint.delete --------------------------------------------------------------------------

json::Value SprintDeleteOp::input_schema() const {
  return schema::root_schema<SprintDeleteInput>();
}

Result<Plan> SprintDeleteOp::plan(const OpContext& ctx, const json::Value& input,
                                  Mode mode) const {
  auto in = decode_input<SprintDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto plan = planning::plan_delete(ctx, EntityKind::Sprint, IndexKind::Sprint, in->id);
  // A preview ends here, so its output has no affected_task_count. The count below needs a
  // successful plan, as it reads the plan's first change.
  if (!plan || mode == Mode::Preview) return plan;
  // Counted before anything is removed, so a failing count leaves the sprint in place.
  auto count =
      planning::count_named_tasks(ctx, "sprint", plan->changes.front(), parser::parse_sprintfile);
  if (!count) return std::unexpected(std::move(count.error()));
  plan->output["affected_task_count"] = *count;
  return plan;
}

Status SprintDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_deleted_file(ctx, undo_data, IndexKind::Sprint);
}

// ---- sprint.list ----------------------------------------------------------------------------

json::Value SprintListOp::input_schema() const { return schema::root_schema<SprintListInput>(); }

Result<json::Value> SprintListOp::execute(const OpContext& ctx, json::Value input,
                                          AuditSink&) const {
  auto in = decode_input<SprintListInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto paths = store::list_sprint_files(ctx.project.dir);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // One date for the whole answer.
  const Date today = Date::today_utc();
  json::Value out = json::Value::array();
  for (const auto& path : *paths) {
    auto file = parser::read_sprintfile(ctx.project.dir, path);
    // A file that cannot be read or parsed is left out and the listing goes on; only a failure to
    // list the files fails the call.
    if (!file) continue;
    const SprintMetadata& m = file->metadata;
    // Includes the first and last day, matching is_active in the progress object.
    if (in->active_only && !(m.start_date <= today && today <= m.end_date)) continue;
    out.push_back(listed_sprint(m, path, today));
  }
  return out;
}

// ---- sprint.read ----------------------------------------------------------------------------

json::Value SprintReadOp::input_schema() const { return schema::root_schema<SprintReadInput>(); }

Result<json::Value> SprintReadOp::execute(const OpContext& ctx, json::Value input,
                                          AuditSink&) const {
  auto in = decode_input<SprintReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // The text must parse as an entity id before a path is made from it.
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = parser::entity_file_inside(ctx.project.dir, EntityKind::Sprint, *id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = parser::read_sprintfile(ctx.project.dir, *path);
  // Unlike in the listing, a file that cannot be read is an error here, since the caller asked for
  // this one sprint.
  if (!file) return std::unexpected(std::move(file.error()));
  const SprintMetadata& m = file->metadata;
  json::Value out = json::Value::object();
  out["kind"] = "sprint";
  out["path"] = path_text(*path);
  out["metadata"] = sprint_ops::sprint_to_json(m);
  out["body"] = file->body;
  out["progress"] = sprint_ops::sprint_progress(m.start_date, m.end_date, Date::today_utc());
  return out;
}

}  // namespace corvane
