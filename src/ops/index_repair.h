#pragma once

#include <filesystem>
#include <vector>

#include "index/index_db.h"
#include "ops/mutation.h"
#include "project/project.h"
#include "store/error.h"

// Keeping the index in step with the project's files across failures: a mutation names the files
// it is about to change in `.corvane/pending-reindex` until their rows are in step, so that a
// process killed in between leaves a list the next opening works off; and an index that has lost
// every file row (deleted, never committed, not carried by a clone) is rebuilt.
namespace corvane::repair {

// `<root>/.corvane/pending-reindex`, the list `PendingChanges` writes.
std::filesystem::path pending_reindex_path(const std::filesystem::path& root);

// Removes the list; a missing list is no error.
void remove_pending_reindex(const std::filesystem::path& root);

// Brings the rows of one file in step with the disk: reindexed as `kind` when the file is there,
// its rows removed when it is not. `IndexKind::None` does nothing.
[[nodiscard]] Status bring_in_step(const Project& project, const index::IndexHandle& index,
                                   mutation::IndexKind kind, const std::filesystem::path& path);

// Works off a list that a mutation left behind, under the project lock: every listed Markdown
// file of a layout folder (tasks, docs, epics, sprints, milestones) that resolves under the root
// is brought in step, and beside every listed path whose folder lies inside the project the
// temporary files of its killed writes are removed (regular files named after it with the atomic
// writer's suffix, nothing else). The list is removed afterwards, also when a file failed (the
// first failure is the result, after every line was tried). No list: nothing happens.
[[nodiscard]] Status recover_pending_reindex(const Project& project,
                                             const index::IndexHandle& index);

// When the index holds no file rows while the project has entity files or documents: under the
// project lock, checks again and rebuilds the whole index (which also settles a pending list).
// Returns whether it rebuilt. A populated index costs one query.
[[nodiscard]] Result<bool> rebuild_if_empty(const Project& project,
                                            const index::IndexHandle& index);

// What opening a project does for its index before any command runs: `rebuild_if_empty`, then
// `recover_pending_reindex`. Failures are logged as warnings; the caller goes on.
void repair_on_open(const Project& project, const index::IndexHandle& index);

}  // namespace corvane::repair
