#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_fwd.h"
#include "common/record.h"
#include "common/time.h"
#include "index/index_db.h"
#include "ops/mutation.h"
#include "ops/undo.h"
#include "parser/entity_id.h"
#include "parser/task_records.h"
#include "store/fs.h"
#include "store/root_dir.h"

// What the epic, sprint and milestone operations share: numbers for new entities, the strict
// read of a file about to be rewritten, the set and clear of an update's fields, task counts by name
// and the progress percentage.
namespace corvane::planning {

// "task", "epic", "sprint" or "milestone", as error texts name the kind.
std::string_view kind_name(EntityKind kind);

// The first free number of `kind` after `counter`: one past it, moved on past numbers whose file
// already exists (any entry counts as taken, a dangling link included, since the writer would
// replace it). Past the largest number it is Internal "counter overflow: <kind>".
[[nodiscard]] Result<std::uint64_t> next_free_number(const store::RootDir& root, EntityKind kind,
                                                     std::uint64_t counter);

// The identifier a create of `kind` uses. Executing, the number is taken under the project lock
// and saved in project.json, and the lock is kept in `plan.held` until the new file is written;
// previewing, the same number is worked out and nothing is saved.
[[nodiscard]] Result<EntityId> take_id(const OpContext& ctx, EntityKind kind, mutation::Mode mode,
                                       mutation::Plan& plan);

// `<kind dir>/<id>.md`, relative to the project root.
std::filesystem::path rel_path(EntityKind kind, const EntityId& id);

// The text of an entity file about to be rewritten, read strictly beneath the project folder:
// text that is not UTF-8 would be written back altered, its undo copy with it.
[[nodiscard]] inline Result<std::string> read_for_rewrite(const OpContext& ctx,
                                                          const std::filesystem::path& path) {
  return store::read_text(ctx.project.dir, path);
}

// The writers name a file after the id it holds: a file holding another id would have the
// update write another entity's file. Internal "<kind> file {} holds id `{}`, not `{}`".
[[nodiscard]] Status check_stored_id(EntityKind kind, const std::filesystem::path& path,
                                     const EntityId& stored, const EntityId& requested);

// {"id", "path"}, keys sorted.
json::Value id_and_path(std::string_view id, const std::filesystem::path& path);

// One optional field of an update: `clear` empties it, then a given value replaces it (a value
// given with `clear` wins).
template <class T>
void set_or_clear(std::optional<T>& field, const std::optional<T>& value,
                  const std::optional<bool>& clear) {
  if (clear.value_or(false)) field.reset();
  if (value) field = *value;
}

// One field of an update that cannot be emptied: a given value replaces it.
template <class T>
void set_if_given(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

// part / whole as a percentage with one decimal, halves away from zero; 0.0 for an empty whole.
double progress_pct(std::int64_t part, std::int64_t whole);

// The number of indexed tasks whose `column` ("epic" or "sprint") equals `name`, and, when given,
// whose status equals `status`. The caller holds the index lock.
[[nodiscard]] Result<std::int64_t> count_tasks(index::sqlite::Connection& conn, std::string_view column,
                                               std::string_view name,
                                               std::optional<std::string_view> status = {});

// The tasks a delete leaves naming the removed entity (by its name in `column`), counted from
// the text about to be removed: 0 when it does not parse or the count fails. A poisoned index
// lock is its Internal error.
template <class Parse>
[[nodiscard]] Result<std::int64_t> count_named_tasks(const OpContext& ctx, std::string_view column,
                                                     const mutation::FileChange& removal,
                                                     Parse parse) {
  auto file = parse(removal.before.value_or(std::string()), removal.path);
  if (!file) return 0;
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return count_tasks(lock->conn(), column, file->metadata.name).value_or(0);
}

// The plan of an entity create: one new file, the output {id, path} as the record `Out`, and the
// undo record naming the file. `build` makes the file record for the new id; `render` its text.
template <class Out, class Build, class Render>
[[nodiscard]] Result<mutation::Plan> plan_create(const OpContext& ctx, EntityKind kind,
                                                 mutation::IndexKind index, mutation::Mode mode,
                                                 Build build, Render render) {
  // Created before a number is spent, so a failure here costs none; a preview fails as that would.
  const std::filesystem::path folder = ctx.project.root / entity_dir(kind);
  auto dir = mode == mutation::Mode::Execute ? store::create_folders(ctx.project.dir, folder)
                                             : store::can_create_folders(ctx.project.dir, folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  mutation::Plan plan;
  auto id = take_id(ctx, kind, mode, plan);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = mutation::file_path(ctx, mode, rel_path(kind, *id));
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string path_str = path_text(*path);
  plan.output = record::to_value(Out{id->str(), path_str});
  plan.undo = undo::encode_path(UndoCreate{path_str});
  plan.changes.push_back(mutation::FileChange{PreviewKind::Create, std::move(*path),
                                              std::nullopt, render(build(*id)), index});
  return plan;
}

// The plan of an entity update: the file read strictly and parsed with `parse`, its stored id
// checked, `merge` applied, the result rendered with `render`; output {id, path}.
template <class Parse, class Merge, class Render>
[[nodiscard]] Result<mutation::Plan> plan_update(const OpContext& ctx, EntityKind kind,
                                                 mutation::IndexKind index, mutation::Mode mode,
                                                 std::string_view requested, Parse parse,
                                                 Merge merge, Render render) {
  auto id = EntityId::parse(requested);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = mutation::file_path(ctx, mode, rel_path(kind, *id));
  if (!path) return std::unexpected(std::move(path.error()));
  auto before = read_for_rewrite(ctx, *path);
  if (!before) return std::unexpected(std::move(before.error()));
  auto file = parse(*before, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto ok = check_stored_id(kind, *path, file->metadata.id, *id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = merge(*file); !ok) return std::unexpected(std::move(ok.error()));

  const std::string path_str = path_text(*path);
  mutation::Plan plan;
  plan.output = id_and_path(requested, *path);
  plan.undo = undo::encode_path_before(UndoUpdate{path_str, *before});
  plan.changes.push_back(mutation::FileChange{PreviewKind::Update, std::move(*path),
                                              std::move(*before), render(*file), index});
  return plan;
}

// The plan of an entity delete: the file's text read strictly, the output {id, path}.
[[nodiscard]] Result<mutation::Plan> plan_delete(const OpContext& ctx, EntityKind kind,
                                                 mutation::IndexKind index,
                                                 std::string_view requested);

}  // namespace corvane::planning
