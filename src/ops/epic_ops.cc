#include "ops/epic_ops.h"

#include <unordered_map>

#include "common/record_view.h"
#include "comments/comments.h"
#include "index/sqlite.h"
#include "ops/activity_op.h"
#include "ops/history.h"
#include "ops/planning.h"
#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace corvane {
namespace {

using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

// The most tasks of one epic whose history and comments its activity feed gathers.
constexpr std::size_t kActivityTasks = 200;

// An epic's valid task ids in the index's path order, at most kActivityTasks of them.
Result<std::vector<EntityId>> epic_task_ids(const index::IndexHandle& index,
                                            std::string_view epic_name) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(lock.error());
  auto fail = [](std::string_view step, const OpError& e) {
    return std::unexpected(OpError::internal(fmt::format("{}: {}", step, e.message())));
  };
  // The path names a row whose id cannot be read.
  auto stmt = lock->conn().prepare("SELECT id, path FROM tasks WHERE epic = ?1 ORDER BY path");
  if (!stmt) return fail("prepare epic task query", stmt.error());
  if (auto ok = stmt->bind_all(epic_name); !ok) return fail("query tasks", ok.error());
  std::vector<EntityId> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail("read row", row.error());
    if (!*row) break;
    if (ids.size() == kActivityTasks) {
      if (auto ok = stmt->rewind(); !ok) return fail("read row", ok.error());
      break;
    }
    auto text = stmt->column_strict_text(0);
    if (!text) {
      auto refused = fail("read col", text.error());
      return std::unexpected(
          index::sqlite::derived_row_error(refused.error(), "tasks", stmt->row_key({1})));
    }
    // An id the index holds that is not valid names no task file; it takes no place.
    if (auto id = EntityId::parse(*text)) ids.push_back(std::move(*id));
  }
  return ids;
}

// The operations whose entries an epic's activity shows as its own.
bool is_epic_event(std::string_view op_name) {
  return op_name == "epic.create" || op_name == "epic.update" || op_name == "epic.delete";
}

// A task of an epic's activity feed, with its file as read.
struct ActivityTask {
  EntityId id;
  TaskFile file;
};

// A page of an epic's activity, each task's changes worked out only as the page reaches them.
// `paths` holds the epic's file, then the file of each of `tasks`. Nothing when a row is not as
// the program writes it: only the whole listing reads such a row exactly.
Result<std::optional<json::Value>> activity_page_as_reached(
    const OpContext& ctx, const std::vector<ActivityTask>& tasks,
    const std::vector<std::filesystem::path>& paths, const EpicActivityInput& in) {
  auto keys = history::entry_keys_for_paths(ctx.index, {paths.front()}, "task.update");
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (!*keys) return std::nullopt;
  std::vector<history::ChangeCursor> cursors;
  cursors.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A few entries of each task at first: a page is spread over the tasks.
    cursors.emplace_back(ctx.index, tasks[i].file.metadata, paths[i + 1], "task.update", 16);
    if (auto ok = cursors.back().prime(); !ok) return std::unexpected(std::move(ok.error()));
    if (cursors.back().unusual()) return std::nullopt;
  }
  // The epic's events, then each task's changes and comments, in the order the feed's sort keeps
  // for items of the same time.
  std::vector<ActivityItem> events;
  for (const history::EntryKey& e : (**keys)[0]) {
    if (is_epic_event(e.op_name)) events.push_back(ActivityItem::epic_change(e));
  }
  std::vector<FeedSource> sources;
  sources.reserve(1 + 2 * tasks.size());
  sources.push_back(FeedSource::of_items(std::move(events)));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const ActivityTask& t = tasks[i];
    auto comments = comments::load_comments(ctx.project.dir, t.id);
    if (!comments) return std::unexpected(std::move(comments.error()));
    std::vector<ActivityItem> said;
    said.reserve(comments->size());
    for (const auto& c : *comments) {
      ActivityItem item = ActivityItem::comment(c);
      item.task_id = t.id.str();
      item.task_title = t.file.metadata.title;
      said.push_back(std::move(item));
    }
    sources.push_back(
        FeedSource::of_changes(std::move(cursors[i]), t.id.str(), t.file.metadata.title));
    sources.push_back(FeedSource::of_items(std::move(said)));
  }
  auto page = merged_page(sources, in.limit, in.offset);
  if (!page) return std::unexpected(std::move(page.error()));
  if (std::ranges::any_of(sources, [](const FeedSource& s) { return s.unusual(); })) {
    return std::nullopt;
  }
  return std::move(*page);
}

// A page of an epic's activity from every history whole, as the listing reads it, for rows not
// as the program writes them. One pass over the audit log serves the epic's events and every
// task's history. `paths` is as `activity_page_as_reached` takes it.
Result<json::Value> whole_activity_page(const OpContext& ctx,
                                        const std::vector<ActivityTask>& tasks,
                                        const std::vector<std::filesystem::path>& paths,
                                        const EpicActivityInput& in) {
  auto entries = history::entries_for_paths(ctx.index, paths, "task.update");
  if (!entries) return std::unexpected(std::move(entries.error()));

  std::vector<ActivityItem> items;
  for (const AuditEntry& e : (*entries)[0]) {
    if (is_epic_event(e.op_name)) items.push_back(ActivityItem::epic_change(e));
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const ActivityTask& t = tasks[i];
    auto label = [&](ActivityItem item) {
      item.task_id = t.id.str();
      item.task_title = t.file.metadata.title;
      items.push_back(std::move(item));
    };
    for (const auto& h : history::field_history(t.file.metadata, paths[i + 1], (*entries)[i + 1])) {
      label(ActivityItem::change(h));
    }
    auto comments = comments::load_comments(ctx.project.dir, t.id);
    if (!comments) return std::unexpected(std::move(comments.error()));
    for (const auto& c : *comments) label(ActivityItem::comment(c));
  }
  return feed_page(std::move(items), in.limit, in.offset);
}

}  // namespace

namespace epic_ops {

EpicTaskCounts count_epic_tasks(const index::IndexHandle& index, std::string_view epic_name) {
  EpicTaskCounts counts;
  auto lock = index.lock();
  if (!lock) return counts;
  // One walk over the epic's rows gives all four counts.
  auto stmt = lock->conn().prepare_cached(
      "SELECT COUNT(*), COUNT(CASE WHEN status = 'done' THEN 1 END), "
      "COUNT(CASE WHEN status = 'in-progress' THEN 1 END), "
      "COUNT(CASE WHEN status = 'blocked' THEN 1 END) FROM tasks WHERE epic = ?1");
  if (!stmt || !(*stmt)->bind_all(epic_name)) return counts;
  auto row = (*stmt)->step();
  if (row && *row) {
    counts.total = (*stmt)->column_int64(0);
    counts.done = (*stmt)->column_int64(1);
    counts.in_progress = (*stmt)->column_int64(2);
    counts.blocked = (*stmt)->column_int64(3);
  }
  (void)(*stmt)->rewind();
  return counts;
}

std::map<std::string, EpicTaskCounts, std::less<>> count_all_epic_tasks(
    const index::IndexHandle& index) {
  std::map<std::string, EpicTaskCounts, std::less<>> by_name;
  auto lock = index.lock();
  if (!lock) return by_name;
  // Two passes that read only the status and the epic index, joined here by row id: a query that
  // pairs a task's epic with its status looks up every task's row, which costs far more.
  enum Counted : std::uint8_t { kDone, kInProgress, kBlocked };
  std::unordered_map<std::int64_t, Counted> statuses;
  auto by_status = lock->conn().prepare_cached(
      "SELECT rowid, status FROM tasks WHERE status IN ('done', 'in-progress', 'blocked')");
  if (!by_status || !(*by_status)->rewind()) return by_name;
  for (;;) {
    auto row = (*by_status)->step();
    if (!row) return by_name;
    if (!*row) break;
    const std::string_view status = (*by_status)->column_text(1);
    statuses.emplace((*by_status)->column_int64(0),
                     status == "done" ? kDone : status == "blocked" ? kBlocked : kInProgress);
  }
  (void)(*by_status)->rewind();

  auto by_epic =
      lock->conn().prepare_cached("SELECT epic, rowid FROM tasks WHERE epic IS NOT NULL");
  if (!by_epic || !(*by_epic)->rewind()) return by_name;
  EpicTaskCounts* counts = nullptr;
  std::string_view name;  // the name `counts` belongs to, held by the map's key
  for (;;) {
    auto row = (*by_epic)->step();
    if (!row) {
      by_name.clear();
      break;
    }
    if (!*row) break;
    // Binary comparison of names, as the per-epic equality does.
    const std::string_view epic = (*by_epic)->column_text(0);
    if (counts == nullptr || epic != name) {
      auto it = by_name.try_emplace(std::string(epic)).first;
      counts = &it->second;
      name = it->first;
    }
    ++counts->total;
    const auto found = statuses.find((*by_epic)->column_int64(1));
    if (found == statuses.end()) continue;
    switch (found->second) {
      case kDone: ++counts->done; break;
      case kInProgress: ++counts->in_progress; break;
      case kBlocked: ++counts->blocked; break;
    }
  }
  (void)(*by_epic)->rewind();
  return by_name;
}

json::Value epic_progress(const index::IndexHandle& index, std::string_view epic_name) {
  return epic_progress(count_epic_tasks(index, epic_name));
}

json::Value epic_progress(const EpicTaskCounts& c) {
  json::Value v = json::Value::object();
  v["total_tasks"] = c.total;
  v["done_tasks"] = c.done;
  v["in_progress"] = c.in_progress;
  v["blocked"] = c.blocked;
  v["progress_pct"] = planning::progress_pct(c.done, c.total);
  return v;
}

json::Value epic_to_json(const EpicMetadata& m) { return record::view_value(m); }

EpicFile new_epic(const EpicCreateInput& in, const EntityId& id) {
  const Instant now = Instant::now();
  EpicFile f;
  EpicMetadata& m = f.metadata;
  m.id = id;
  m.name = in.name;
  m.code = in.code;
  m.description = in.description;
  m.status = in.status;
  m.color = in.color;
  m.created_at = now;
  m.updated_at = now;
  f.body = in.body;
  return f;
}

void apply_epic_update(EpicFile& file, const EpicUpdateInput& in) {
  EpicMetadata& m = file.metadata;
  planning::set_if_given(m.name, in.name);
  planning::set_or_clear(m.code, in.code, in.clear_code);
  planning::set_or_clear(m.description, in.description, in.clear_description);
  planning::set_or_clear(m.status, in.status, in.clear_status);
  planning::set_or_clear(m.color, in.color, in.clear_color);
  planning::set_if_given(file.body, in.body);
  m.updated_at = Instant::now();
}

}  // namespace epic_ops

// ---- epic.create ----------------------------------------------------------------------------

json::Value EpicCreateOp::input_schema() const { return schema::root_schema<EpicCreateInput>(); }

json::Value EpicCreateOp::output_schema() const { return schema::root_schema<EpicCreateOutput>(); }

Result<Plan> EpicCreateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<EpicCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  return planning::plan_create<EpicCreateOutput>(
      ctx, EntityKind::Epic, IndexKind::Epic, mode,
      [&](const EntityId& id) { return epic_ops::new_epic(*in, id); }, parser::serialize_epicfile);
}

Status EpicCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::remove_created_file(ctx, undo_data);
}

// ---- epic.update ----------------------------------------------------------------------------

json::Value EpicUpdateOp::input_schema() const { return schema::root_schema<EpicUpdateInput>(); }

Result<Plan> EpicUpdateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<EpicUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  return planning::plan_update(
      ctx, EntityKind::Epic, IndexKind::Epic, mode, in->id, parser::parse_epicfile,
      [&](EpicFile& f) -> Status {
        epic_ops::apply_epic_update(f, *in);
        return {};
      },
      parser::serialize_epicfile);
}

Status EpicUpdateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_updated_file(ctx, undo_data);
}

// ---- epic.delete ----------------------------------------------------------------------------

json::Value EpicDeleteOp::input_schema() const { return schema::root_schema<EpicDeleteInput>(); }

Result<Plan> EpicDeleteOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<EpicDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto plan = planning::plan_delete(ctx, EntityKind::Epic, IndexKind::Epic, in->id);
  if (!plan || mode == Mode::Preview) return plan;
  // Counted before anything is removed, so a failing count leaves the epic in place.
  auto count =
      planning::count_named_tasks(ctx, "epic", plan->changes.front(), parser::parse_epicfile);
  if (!count) return std::unexpected(std::move(count.error()));
  plan->output["affected_task_count"] = *count;
  return plan;
}

Status EpicDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_deleted_file(ctx, undo_data, IndexKind::Epic);
}

// ---- epic.list ------------------------------------------------------------------------------

json::Value EpicListOp::input_schema() const { return schema::root_schema<EpicListInput>(); }

Result<json::Value> EpicListOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto in = decode_input<EpicListInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto paths = store::list_epic_files(ctx.project.dir);
  if (!paths) return std::unexpected(std::move(paths.error()));
  json::Value out = json::Value::array();
  // Counted once, when the first epic is kept.
  std::optional<std::map<std::string, epic_ops::EpicTaskCounts, std::less<>>> counts;
  for (const auto& path : *paths) {
    auto file = parser::read_epicfile(ctx.project.dir, path);
    if (!file) continue;
    const EpicMetadata& m = file->metadata;
    if (in->status && m.status != in->status) continue;
    if (!counts) counts = epic_ops::count_all_epic_tasks(ctx.index);
    const auto found = counts->find(m.name);
    json::Value v = epic_ops::epic_to_json(m);
    v["progress"] = epic_ops::epic_progress(found != counts->end() ? found->second
                                                                   : epic_ops::EpicTaskCounts{});
    v["path"] = path_text(path);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- epic.read ------------------------------------------------------------------------------

json::Value EpicReadOp::input_schema() const { return schema::root_schema<EpicReadInput>(); }

Result<json::Value> EpicReadOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto in = decode_input<EpicReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto id = EntityId::parse(in->id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = parser::entity_file_inside(ctx.project.dir, EntityKind::Epic, *id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = parser::read_epicfile(ctx.project.dir, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  json::Value out = json::Value::object();
  out["kind"] = "epic";
  out["path"] = path_text(*path);
  out["metadata"] = epic_ops::epic_to_json(file->metadata);
  out["body"] = file->body;
  out["progress"] = epic_ops::epic_progress(ctx.index, file->metadata.name);
  return out;
}

// ---- epic.activity --------------------------------------------------------------------------

json::Value EpicActivityOp::input_schema() const {
  return schema::root_schema<EpicActivityInput>();
}

json::Value EpicActivityOp::output_schema() const { return array_root_schema<ActivityItem>(); }

Result<json::Value> EpicActivityOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink&) const {
  auto in = decode_input<EpicActivityInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto id = EntityId::parse(in->epic_id);
  if (!id) return std::unexpected(std::move(id.error()));
  const store::RootDir& root = ctx.project.dir;
  auto inside = parser::entity_file_inside(root, EntityKind::Epic, *id);
  if (!inside) return std::unexpected(std::move(inside.error()));
  const std::filesystem::path& epic_path = *inside;
  auto epic = parser::read_epicfile(root, epic_path);
  if (!epic) return std::unexpected(std::move(epic.error()));

  auto ids = epic_task_ids(ctx.index, epic->metadata.name);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<ActivityTask> tasks;
  // The epic file first, then each readable task's file.
  std::vector<std::filesystem::path> paths{epic_path};
  for (EntityId& task_id : *ids) {
    auto path = parser::entity_file_inside(root, EntityKind::Task, task_id);
    if (!path) continue;
    auto file = parser::read_taskfile(root, *path);
    if (!file) continue;
    tasks.push_back(ActivityTask{std::move(task_id), std::move(*file)});
    paths.push_back(std::move(*path));
  }
  auto page = activity_page_as_reached(ctx, tasks, paths, *in);
  if (!page) return std::unexpected(std::move(page.error()));
  if (*page) return std::move(**page);
  return whole_activity_page(ctx, tasks, paths, *in);
}

}  // namespace corvane
