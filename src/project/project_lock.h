#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "common/error.h"
#include "project/pending_changes.h"
#include "project/project.h"
#include "store/root_dir.h"

namespace corvane {

// The cross-process lock of one project: an advisory lock on `.corvane/project.lock`. Every
// process that changes the project's files, project.json or the index rows that follow them
// holds it from reading what it changes to the last write that depends on what it read (for a
// mutation, its audit entry), so no writer saves over another's change. Taken before the index
// mutex, never after it.
//
// A lock orders only the processes that lock the same file, so the file locked is the one at the
// name `project.lock` in the folder at `<root>/.corvane` when the lock is held: a lock file
// removed or replaced meanwhile is let go and the one then at the name taken, and a data folder
// replaced, renamed aside or removed is followed (`reopen_data_dir`) before the lock is taken in
// the folder then at its name.
//
// The lock is re-entrant per thread: a thread that already holds it for the same project's data
// folder shares the held descriptor, and the lock is released when the last of its holders goes
// away. Such a nested take never follows a replaced folder: that would split the holder's work
// across two folders. Other threads, like other processes, wait.
class ProjectLock {
 public:
  // Waits for the lock on `project.lock` in the project's data folder `data_dir` (held open, see
  // `open_data_dir`), creating the file when missing. A lock file that is a link or no regular
  // file is refused. One this user cannot write (a folder shared with others) is locked through a
  // read-only descriptor, which a local file system allows. When `data_dir` is no longer the
  // folder at `<root>/.corvane`, it is made to hold that one, while the old folder's lock is held
  // where it can be taken, so that no thread of this process is still writing in the old folder.
  // A lock file or folder that never stays in place long enough is `Fs` naming it.
  [[nodiscard]] static Result<ProjectLock> acquire(const store::RootDir& data_dir);

  ProjectLock(ProjectLock&& other) noexcept = default;
  ProjectLock& operator=(ProjectLock&&) = delete;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock() = default;

  struct Held;

 private:
  explicit ProjectLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// Makes `data_dir`, the project's data folder held open, and every copy of it hold the folder
// now at `<root>/.corvane`, when that is no longer the folder it holds (replaced by a copy,
// renamed aside, removed, or removed and made again): the new one is opened as `open_data_dir`
// opens it, a missing one made again, and the project lock taken there once, as `acquire` does.
// Returns whether it followed; the error names the cause when the folder now at the name cannot
// be used (a link, no folder, a root that cannot be written). Never follows while this thread
// holds the project's lock. Costs two stats when nothing changed.
[[nodiscard]] Result<bool> follow_data_dir(const store::RootDir& data_dir);

// What a process does each time it takes a project's lock afresh (not nested in a hold of this
// thread's own), before the taker goes on: the index layer settles there what a process killed
// while replacing the index file left. Its failure is the take's. Set once, by the first opening
// of an index; nothing runs before.
using LockTakenStep = Status (*)(const store::RootDir& data_dir);
void set_lock_taken_step(LockTakenStep step);

// A load-modify-save of project.json under the project lock: the only way project.json is
// changed. `begin` takes the lock and loads the file afresh, in the project's open folders; the
// caller changes `project()` and calls `save()`. The lock is held until the object goes away, so
// work that depends on the saved state (writing the file of a new number) can happen before anyone
// else loads it. project.json is named among the pending changes meanwhile.
class ProjectUpdate {
 public:
  [[nodiscard]] static Result<ProjectUpdate> begin(const Project& project);

  Project& project() { return project_; }
  ProjectFile& file() { return project_.file; }
  // Writes project.json from `project()`; the lock stays held.
  [[nodiscard]] Status save() const { return project_.save(); }

 private:
  ProjectUpdate(ProjectLock lock, PendingChanges pending, Project project)
      : lock_(std::move(lock)), pending_(std::move(pending)), project_(std::move(project)) {}

  ProjectLock lock_;
  PendingChanges pending_;
  Project project_;
};

// Where the tests make taking the lock fail as a shared folder would, where permission bits bind
// (they do not bind root, as whom tests may run): the errno with which `step` fails, 0 for none.
// Only the test program defines it; in the programs it is absent and nothing fails.
enum class LockStep { OpenForWriting, LockReadOnly };
[[gnu::weak]] int project_lock_fault(LockStep step);

}  // namespace corvane
