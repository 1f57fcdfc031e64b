#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "index/recovery/replace.h"
#include "ops/mutation.h"
#include "project/project.h"
#include "project/project_lock.h"

// Keeping the index in step with the project's files across failures: a mutation names the files
// it is about to change in `.corvane/pending-reindex` until their rows are in step, so that a
// process killed in between leaves a list the next opening works off; an index that has lost
// every file row (deleted, never committed, not carried by a clone) or was built where the project
// was before a move is rebuilt; and a damaged index file is replaced.
namespace corvane::repair {

// `<root>/.corvane/pending-reindex`, the list `PendingChanges` writes.
std::filesystem::path pending_reindex_path(const std::filesystem::path& root);

// Removes the list, in the project's data folder; a missing list is no error.
void remove_pending_reindex(const Project& project);

// Brings the rows of one file in step with the disk: reindexed as `kind` when the file is there,
// its rows removed when it is absent (no entry in its folder, no folder on the way). A path that
// leads out of the project at this moment (a folder on the way swapped for a link) is not absent:
// its rows stay and the refusal is the result. `IndexKind::None` does nothing.
[[nodiscard]] Status bring_in_step(const Project& project, const index::IndexHandle& index,
                                   mutation::IndexKind kind, const std::filesystem::path& path);

// Works off a list that a mutation left behind, under the project lock: every listed Markdown
// file of a layout folder (tasks, docs, epics, sprints, milestones) that resolves under the root
// is brought in step, and beside every listed path whose folder lies inside the project the
// temporary files of its killed writes are removed (regular files named after it with the atomic
// writer's suffix, nothing else). The list afterwards names only the files whose rows the index
// could not take (read-only, locked, full), whose read may pass (EMFILE, EIO ...) or that leads
// out of the project at the moment (its rows stay), for the next try, and is removed when there
// are none; a listed file that cannot be read for good (a folder, not readable by this user) is
// dropped, and a path where no file can be (a name too long) only loses its rows, silently. A line that tells the user what was kept or dropped, or that the list
// could not be read, is added to `notices`: the index may answer from stale rows meanwhile. A list
// longer than any mutation writes (16 MiB) brings the whole index in step by a full rebuild and
// is then removed, with a line that says so. The first failure is the result. No list: nothing
// happens.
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

// Rebuilds the index into a fresh database file beside it, with the program's own schema and
// nothing else, carrying over what the index alone holds (the audit log and the idempotency keys,
// as far as SQLite and the file's pages give them), and puts it in place of the index file
// (`index::recovery::replace_index`): copied into the index file in one transaction, which every
// process that has the index open reads from then on, or, when rows of the history were left
// behind or SQLite cannot write the file, swapped in by renames with the old file kept whole as
// `index.db.damaged-<time>`, which `index` and every other process then follow. For an index
// file damaged in its rows, which a rebuild in place cannot clear, or not as the program writes
// it. A rebuild that fails leaves the index as it was and says so. The caller holds the project
// lock.
[[nodiscard]] Result<index::recovery::Replacement> rebuild_in_fresh_file(
    const Project& project, const index::IndexHandle& index);

// Why the index needs the rebuild in a fresh file rather than one in place, if it does: an object
// in its schema the program does not create, bookkeeping out of step with its tables, or a table
// of what the index alone holds that fails SQLite's integrity check (which reads those tables
// whole). Nothing for a file a later release wrote.
[[nodiscard]] Result<std::optional<std::string>> needs_fresh_rebuild(
    const index::IndexHandle& index);

// A whole rebuild of the index that the repairs ahead of an operation made: what it indexed, how
// long it took, and whether it was made in a fresh file (which leaves the index as the program
// writes it, with its history as far as it could be read).
struct RebuildMade {
  index::RebuildCounts counts;
  std::chrono::steady_clock::duration took{};
  bool fresh = false;
};

// Collects, while it lives, the whole rebuilds that the repairs of this thread make (the runner
// holds one for each operation it runs), so that an operation that rebuilds the index
// (`index.rebuild`) takes one made for it on its way as its own instead of making another.
class RebuildsMade {
 public:
  RebuildsMade();
  ~RebuildsMade();
  RebuildsMade(const RebuildsMade&) = delete;
  RebuildsMade& operator=(const RebuildsMade&) = delete;

  // What the rebuilds made so far come to (the counts of the last, the time of all), handed out
  // once; nothing when none was made.
  static std::optional<RebuildMade> take();
  // Tells the innermost collector, if any, of a whole rebuild that took from `start` until now.
  static void note(const index::RebuildCounts& counts,
                   std::chrono::steady_clock::time_point start, bool fresh);

 private:
  std::optional<RebuildMade> made_;
  RebuildsMade* outer_;
};

// Makes sure a write of this process meets only what the program creates: when the index holds a
// trigger, view or index it does not create (`IndexHandle::foreign_to_writes`), rebuilds it in a
// fresh file with its history (`rebuild_in_fresh_file`) and tells the user (`diag::notice`); when
// its file is no longer a database, replaces it (`replace_unusable`), with a notice. The caller
// holds the project lock.
[[nodiscard]] Status ensure_as_written(const Project& project, const index::IndexHandle& index);

// Takes the project lock, then makes `index` use the live index file (`follow_replacement`), as
// the program writes it (`ensure_as_written`): a file another process set aside while this one
// waited is never written, nor a trigger of another program's run. For work that repairs the
// index.
[[nodiscard]] Result<ProjectLock> lock_project(const Project& project,
                                               const index::IndexHandle& index);

// Replaces the index file when SQLite cannot use it (no database, malformed so that it cannot
// be opened, not as the program writes it), under the project lock as an opening does, and makes
// `index` use the file then in place: for a process that holds the index open (a server) while
// its file is damaged or replaced by one that is. Returns the lines that tell the user what was
// done, none when the file in place opens. A failure to open that is no damage is the error.
[[nodiscard]] Result<std::vector<std::string>> replace_unusable(const Project& project,
                                                                const index::IndexHandle& index);

// Makes `index` use the live index file, as `follow_replacement` does; when that opened the file
// again, repairs it as an opening does (`repair_on_open`), telling the diagnostic events what it
// mended. A file in place that cannot be opened because it is damaged is replaced
// (`replace_unusable`), with a notice. Called when an operation starts and after the runner
// takes the project lock.
// Brings the history of the copy `name`, which this process kept in `.corvane` with frames it had
// written to a log removed or replaced and could not fold (`IndexHandle::take_copy_to_merge`),
// into the live index: every audit entry and key of it the index lacks, the rows of the files
// those entries changed brought in step, and the copy listed as one whose history is all carried
// (removed in time). A copy SQLite cannot read whole (damaged, or its file moved on past the log
// kept beside it) is read row by row as a carry reads a damaged file, and what that reads is
// brought in; the copy stays, on no list, when rows of it were left behind. When nothing can be
// brought in, the copy stays until the user removes it. Lines for the user.
std::vector<std::string> merge_kept_copy(const Project& project, const index::IndexHandle& index,
                                         const std::string& name);

[[nodiscard]] Status use_live_index(const Project& project, const index::IndexHandle& index);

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
// rebuilt in its place, with the history rows that can still be read from the moved file. An
// index that is not as the program writes it (a trigger or view it does not create, bookkeeping
// out of step with its tables) is rebuilt in a fresh file with its history
// (`rebuild_in_fresh_file`), under the project lock. Each says so in a notice, as does an index a
// later release wrote.
[[nodiscard]] Result<RepairedIndex> open_repaired(const Project& project);

}  // namespace corvane::repair
