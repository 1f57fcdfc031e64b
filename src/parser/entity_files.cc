/*
 * Maps an entity's kind and id to its Markdown file beneath the project folder, and writes or
 * removes that file. One function joins the folder, the id and ".md" for every kind. Before a
 * write or a removal, the path is resolved against the root, and a refusal ends the operation with
 * the file untouched.
 */
#include "parser/entity_files.h"

#include <string>
#include <string_view>

#include "parser/task_file.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::parser {

namespace fs = std::filesystem;

namespace {

fs::path entity_path(const fs::path& root, EntityKind kind, const EntityId& id) {
  // The text `root / dir / name` gives, made whole before the path splits it into names once:
  // a separator after the root unless it is empty or ends in one.
  const std::string_view dir = entity_dir(kind);
  // A name that starts with a separator replaces what it is joined to.
  if (id.str().starts_with('/')) return root / dir / (id.str() + ".md");
  const std::string& base = root.native();
  std::string text;
  // The 5 covers two separators and the three characters of ".md".
  text.reserve(base.size() + dir.size() + id.str().size() + 5);
  text += base;
  // For a folder "tasks" and an id "a", the root "/p" gives "/p/tasks/a.md", the root "/" gives
  // "/tasks/a.md", and an empty root gives the relative "tasks/a.md".
  if (!base.empty() && base.back() != '/') text += '/';
  text += dir;
  text += '/';
  text += id.str();
  text += ".md";
  return fs::path(std::move(text));
}

// The type F is deduced from both the file and the render function, so pairing a file with another
// kind's serializer does not compile. The path written and returned is the resolved one, not the
// one passed in.
template <class F>
Result<fs::path> write_entity(const store::RootDir& root, const fs::path& path, const F& file,
                              std::string (*render)(const F&)) {
  auto resolved = store::resolve_under_root(root.path(), path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto st = store::atomic_write(root, *resolved, render(file)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return std::move(*resolved);
}

// The safe join of an entity's file, relative to the root so that a root given through a link
// still matches; a refusal names the plainly joined path.
Result<fs::path> resolve_entity_file(const fs::path& root, EntityKind kind, const EntityId& id) {
  auto resolved = store::resolve_under_root(root, entity_path(fs::path(), kind, id));
  if (!resolved) {
    // An error with an I/O cause is rebuilt around the full path, since the check saw only the
    // relative one. An error without such a cause is passed on unchanged.
    const IoError* cause = resolved.error().cause();
    if (cause == nullptr) return std::unexpected(std::move(resolved.error()));
    return std::unexpected(OpError::fs(entity_path(root, kind, id), *cause));
  }
  return resolved;
}

Status remove_entity_file(const store::RootDir& root, EntityKind kind, const EntityId& id) {
  auto resolved = resolve_entity_file(root.path(), kind, id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The resolved path serves only as a check; the removal is given the joined path, so the entry
  // is named as it stands in its folder.
  return store::remove_file_in(root, entity_path(root.path(), kind, id));
}

}  // namespace

fs::path task_file_path(const fs::path& root, const EntityId& id) {
  return entity_path(root, EntityKind::Task, id);
}

fs::path epic_file_path(const fs::path& root, const EntityId& id) {
  return entity_path(root, EntityKind::Epic, id);
}

fs::path sprint_file_path(const fs::path& root, const EntityId& id) {
  return entity_path(root, EntityKind::Sprint, id);
}

fs::path milestone_file_path(const fs::path& root, const EntityId& id) {
  return entity_path(root, EntityKind::Milestone, id);
}

// Makes the same check as a removal, then returns the joined path, in the same form that
// task_file_path and its siblings give.
Result<fs::path> entity_file_inside(const store::RootDir& root, EntityKind kind,
                                    const EntityId& id) {
  auto resolved = resolve_entity_file(root.path(), kind, id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return entity_path(root.path(), kind, id);
}

// Unlike the three writers below, this one makes no call to create its folder.
Result<fs::path> write_task_file(const store::RootDir& root, const TaskFile& file) {
  return write_entity(root, task_file_path(root.path(), file.metadata.id), file,
                      &parser::serialize_taskfile);
}

Result<fs::path> write_epic_file(const store::RootDir& root, const EpicFile& file) {
  // The folder is made before the path is resolved and written. Its name is spelt out here, while
  // the file's path takes it from entity_dir, so the two must agree.
  if (auto st = store::create_folders(root, root.path() / "epics"); !st)
    return std::unexpected(std::move(st.error()));
  return write_entity(root, epic_file_path(root.path(), file.metadata.id), file,
                      &parser::serialize_epicfile);
}

Result<fs::path> write_sprint_file(const store::RootDir& root, const SprintFile& file) {
  if (auto st = store::create_folders(root, root.path() / "sprints"); !st)
    return std::unexpected(std::move(st.error()));
  return write_entity(root, sprint_file_path(root.path(), file.metadata.id), file,
                      &parser::serialize_sprintfile);
}

// Follows the same order as the epic and sprint writers: a failure to create the folder returns
// before anything is rendered or written.
Result<fs::path> write_milestone_file(const store::RootDir& root, const MilestoneFile& file) {
  if (auto st = store::create_folders(root, root.path() / "milestones"); !st)
    return std::unexpected(std::move(st.error()));
  return write_entity(root, milestone_file_path(root.path(), file.metadata.id), file,
                      &parser::serialize_milestonefile);
}

Status delete_task_file(const store::RootDir& root, const EntityId& id) {
  return remove_entity_file(root, EntityKind::Task, id);
}

Status delete_epic_file(const store::RootDir& root, const EntityId& id) {
  return remove_entity_file(root, EntityKind::Epic, id);
}

Status delete_sprint_file(const store::RootDir& root, const EntityId& id) {
  return remove_entity_file(root, EntityKind::Sprint, id);
}

Status delete_milestone_file(const store::RootDir& root, const EntityId& id) {
  return remove_entity_file(root, EntityKind::Milestone, id);
}

}  // namespace corvane::parser
