#pragma once

#include <filesystem>

#include "common/error.h"
#include "parser/entity_id.h"
#include "parser/planning_file.h"
#include "parser/task_records.h"
#include "store/root_dir.h"

// The entity files' places and writers: the safe joins of store/paths.h applied to the paths the
// entity identifiers name, and the files the parser renders written atomically.
namespace corvane::parser {

// Entity file paths, formed by plain joining without checking the identifier.
std::filesystem::path task_file_path(const std::filesystem::path& root, const EntityId& id);
std::filesystem::path epic_file_path(const std::filesystem::path& root, const EntityId& id);
std::filesystem::path sprint_file_path(const std::filesystem::path& root, const EntityId& id);
std::filesystem::path milestone_file_path(const std::filesystem::path& root, const EntityId& id);

// The entity file path `<root>/<kind dir>/<id>.md` (`root.path()`), joined as task_file_path
// and its kin join it, once the safe join finds it inside the project with its links followed; a
// refusal names that path. Readers of an entity by its identifier check through this, then read
// the path beneath `root`.
[[nodiscard]] Result<std::filesystem::path> entity_file_inside(const store::RootDir& root,
                                                               EntityKind kind, const EntityId& id);

// Writers: resolve the entity's path under the root, render the file and write it atomically
// beneath `root`. Return the path written. The planning writers create their folder first;
// tasks/ must exist.
[[nodiscard]] Result<std::filesystem::path> write_task_file(const store::RootDir& root,
                                                            const TaskFile& file);
[[nodiscard]] Result<std::filesystem::path> write_epic_file(const store::RootDir& root,
                                                            const EpicFile& file);
[[nodiscard]] Result<std::filesystem::path> write_sprint_file(const store::RootDir& root,
                                                              const SprintFile& file);
[[nodiscard]] Result<std::filesystem::path> write_milestone_file(const store::RootDir& root,
                                                                 const MilestoneFile& file);

// Deleters: remove `<root>/<kind dir>/<id>.md` once it resolves under the root, through the
// folder beneath `root`; a missing file is Fs too.
[[nodiscard]] Status delete_task_file(const store::RootDir& root, const EntityId& id);
[[nodiscard]] Status delete_epic_file(const store::RootDir& root, const EntityId& id);
[[nodiscard]] Status delete_sprint_file(const store::RootDir& root, const EntityId& id);
[[nodiscard]] Status delete_milestone_file(const store::RootDir& root, const EntityId& id);

}  // namespace corvane::parser
