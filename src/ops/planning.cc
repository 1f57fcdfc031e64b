/*
 * Works out numbers, paths and plans for entity files, and counts the indexed tasks that name an
 * entity. For a create, `take_id` raises the kind's counter, skips numbers already on disk and,
 * when executing, leaves the open project update in the plan. `plan_delete` changes nothing
 * itself: it returns the output, the undo record and the file change for its caller to apply.
 * `count_tasks` works on a connection whose lock the caller already holds.
 */
#include "ops/planning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "project/project_lock.h"
#include "store/paths.h"

namespace corvane::planning {
namespace {

// Returns a reference into `c`, so that `take_id` can raise the counter in place and then save it.
std::uint64_t& counter_of(Counters& c, EntityKind kind) {
  switch (kind) {
    case EntityKind::Task: return c.task;
    case EntityKind::Epic: return c.epic;
    case EntityKind::Sprint: return c.sprint;
    case EntityKind::Milestone: return c.milestone;
  }
  return c.task;
}

}  // namespace

std::string_view kind_name(EntityKind kind) {
  switch (kind) {
    case EntityKind::Task: return "task";
    case EntityKind::Epic: return "epic";
    case EntityKind::Sprint: return "sprint";
    case EntityKind::Milestone: return "milestone";
  }
  return "task";
}

std::filesystem::path rel_path(EntityKind kind, const EntityId& id) {
  return std::filesystem::path(entity_dir(kind)) / (id.str() + ".md");
}

Result<std::uint64_t> next_free_number(const store::RootDir& root, EntityKind kind,
                                       std::uint64_t counter) {
  // The kind's folder is opened once and each name looked at in it. A folder that cannot be
  // reached holds no file the writer would replace.
  auto folder = store::open_in(root, root.path() / entity_dir(kind), O_PATH | O_DIRECTORY);
  for (;;) {
    // Tested before the increment, which would otherwise wrap to 0 and start handing out low
    // numbers again.
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(
          OpError::internal(fmt::format("counter overflow: {}", kind_name(kind))));
    }
    ++counter;
    if (!folder) return counter;
    // Must be the name `rel_path` builds, or the lookup would miss the file about to be written.
    // With the counter at 4 and files for 5 and 6, the loop returns 7.
    const std::string name = format_entity_id(kind, counter).str() + ".md";
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return counter;
  }
}

Result<EntityId> take_id(const OpContext& ctx, EntityKind kind, mutation::Mode mode,
                         mutation::Plan& plan) {
  const store::RootDir& dir = ctx.project.dir;
  std::uint64_t number = 0;
  if (mode == mutation::Mode::Execute) {
    // The number is spent once project.json is saved; the lock stays held until the new file is
    // written, so concurrent creators neither share a number nor see the file missing.
    auto update = ProjectUpdate::begin(ctx.project);
    if (!update) return std::unexpected(std::move(update.error()));
    std::uint64_t& counter = counter_of(update->file().counters, kind);
    auto n = next_free_number(dir, kind, counter);
    if (!n) return std::unexpected(std::move(n.error()));
    number = *n;
    // Writes through the reference into the update's record, so it has to come before `save`. The
    // reference must not be used once the update is moved into the plan; `number` carries the
    // value on.
    counter = number;
    if (auto ok = update->save(); !ok) return std::unexpected(std::move(ok.error()));
    plan.held.emplace(std::move(*update));
  } else {
    // Reads project.json again, since the copy in `ctx` may hold an older counter. No lock is
    // kept, so another create may still take the number first.
    auto project = ctx.project.reloaded();
    if (!project) return std::unexpected(std::move(project.error()));
    auto n = next_free_number(dir, kind, counter_of(project->file.counters, kind));
    if (!n) return std::unexpected(std::move(n.error()));
    number = *n;
  }
  return format_entity_id(kind, number);
}

Status check_stored_id(EntityKind kind, const std::filesystem::path& path, const EntityId& stored,
                       const EntityId& requested) {
  if (stored == requested) return {};
  return std::unexpected(OpError::internal(fmt::format(
      "{} file {} holds id `{}`, not `{}`", kind_name(kind), path_text(path), stored, requested)));
}

json::Value id_and_path(std::string_view id, const std::filesystem::path& path) {
  json::Value out = json::Value::object();
  out["id"] = std::string(id);
  out["path"] = path_text(path);
  return out;
}

// Scaling to tenths of a percent before rounding keeps one decimal: 2 of 3 gives 666.67, rounded
// to 667, hence 66.7. A part above the whole gives more than 100.
double progress_pct(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return 0.0;
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 100.0 * 10.0) / 10.0;
}

Result<std::int64_t> count_tasks(index::sqlite::Connection& conn, std::string_view column,
                                 std::string_view name, std::optional<std::string_view> status) {
  // `column` is one of two fixed names chosen by the caller, never outside input.
  const std::string sql =
      status ? fmt::format("SELECT COUNT(*) FROM tasks WHERE {} = ?1 AND status = ?2", column)
             : fmt::format("SELECT COUNT(*) FROM tasks WHERE {} = ?1", column);
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Status bound = status ? (*stmt)->bind_all(name, *status) : (*stmt)->bind_all(name);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(OpError::index("count query returned no row"));
  // Taken while the statement still stands on its row, before the rewind.
  auto n = (*stmt)->column_strict_int64(0);
  (void)(*stmt)->rewind();
  return n;
}

Result<mutation::Plan> plan_delete(const OpContext& ctx, EntityKind kind,
                                   mutation::IndexKind index, std::string_view requested) {
  auto id = EntityId::parse(requested);
  if (!id) return std::unexpected(std::move(id.error()));
  std::filesystem::path path = ctx.project.root / rel_path(kind, *id);
  // Not parsed: a broken file can still be deleted, and its text comes back with the undo.
  auto before = store::read_text(ctx.project.dir, path);
  if (!before) return std::unexpected(std::move(before.error()));

  // Made before `path` is moved into the change. The output and the undo record are likewise built
  // first, because the change takes both the path and the text.
  const std::string path_str = path_text(path);
  mutation::Plan plan;
  plan.output = id_and_path(id->str(), path);
  plan.undo = undo::encode_path_before(UndoDelete{path_str, *before});
  plan.changes.push_back(mutation::FileChange{PreviewKind::Delete, std::move(path),
                                              std::move(*before), std::nullopt, index});
  return plan;
}

}  // namespace corvane::planning
