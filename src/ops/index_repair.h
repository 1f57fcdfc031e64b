#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "ops/mutation.h"
#include "project/project.h"

// Keeping the index in step with the project's files across failures: a mutation names the files
// it is about to change in `.corvane/pending-reindex` until their rows are in step, so that a
// process killed in between leaves a list the next opening works off; an index that has lost
// every file row (deleted, never committed, not carried by a clone) or was built where the project
// was before a move is rebuilt; and a damaged index file is replaced.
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
// writer's suffix, nothing else). The list afterwards names only the files whose rows the index
// could not take (read-only, locked, full) or whose read may pass (EMFILE, EIO ...), for the next
// try, and is removed when there are none; a listed file that cannot be read for good (a folder,
// not readable by this user) is dropped, and a path where no file can be (a name too long) only
// loses its rows, silently. A line that tells the user what was kept or dropped, or that the list
// could not be read, is added to `notices`: the index may answer from stale rows meanwhile. The
// first failure is the result. No list: nothing happens.
[[nodiscard]] Status recover_pending_reindex(const Project& project,
                                             const index::IndexHandle& index,
                                             std::vector<std::string>& notices);

// Why the index was rebuilt when a project was opened.
enum class RebuildReason {
  None,
  // It held no file rows while the project has entity files or documents.
  Empty,
  // It held a path outside the project root: the project was moved or copied, and the rows keyed
  // by the old paths would never be found again.
  Moved,
};

// Rebuilds the whole index, under the project lock after checking again, when it holds no file
// rows while the project has files, or a row whose path lies outside the root (the rebuild also
// settles a pending list). A populated index in its place costs one indexed query.
[[nodiscard]] Result<RebuildReason> rebuild_if_needed(const Project& project,
                                                      const index::IndexHandle& index);

// Rebuilds the full-text table alone, under the project lock after checking again, when its
// structure record shows it damaged (`index::check_full_text`); everything else in the index
// stays. Returns the line that tells the user, when it rebuilt.
[[nodiscard]] Result<std::optional<std::string>> repair_full_text_if_needed(
    const Project& project, const index::IndexHandle& index);

// Rebuilds the index into a fresh database file beside it, carrying over what the index alone
// holds (the audit log with its undo records, and the idempotency keys), and puts it in place of
// the old file, which is moved aside as a damaged one is; every copy of `index` then uses the
// fresh file. For an index file damaged in its derived rows, which a rebuild in place cannot
// clear. The caller holds the project lock.
[[nodiscard]] Result<index::RebuildCounts> rebuild_in_fresh_file(const Project& project,
                                                                 const index::IndexHandle& index);

// What opening a project does for its index before any command runs: `rebuild_if_needed` (or,
// when that finds nothing to do, `repair_full_text_if_needed`), then
// `recover_pending_reindex`. Failures are logged as warnings; the caller goes on. Returns the
// lines that tell the user what was repaired.
[[nodiscard]] std::vector<std::string> repair_on_open(const Project& project,
                                                      const index::IndexHandle& index);

// The project's index, opened and repaired for a command, and the lines to tell the user.
struct RepairedIndex {
  index::IndexHandle index;
  std::vector<std::string> notices;
};

// Opens the project's index (the root must be canonical) and runs `repair_on_open`. An index
// file that SQLite finds damaged (not a database, or malformed) is, under the project lock, moved
// aside with its -wal and -shm under a name holding the time, and a fresh index is created and
// rebuilt in its place: the audit history and idempotency keys stay in the moved file, and a
// notice says so.
[[nodiscard]] Result<RepairedIndex> open_repaired(const Project& project);

}  // namespace corvane::repair
