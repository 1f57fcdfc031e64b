#include "project/project_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/fd.h"
#include "common/file_id.h"
#include "project/data_dir.h"

namespace corvane {

struct ProjectLock::Held {
  Held(Fd f, const struct stat& file, const struct stat& folder)
      : fd(std::move(f)), id(FileId::of(file)), folder_id(FileId::of(folder)) {}

  // Closing the last descriptor of the description releases the lock.
  Fd fd;
  // The lock file's identity, and that of the data folder it was taken in.
  FileId id;
  FileId folder_id;
};

namespace {

// The locks this thread holds, by the identity of their data folder and of their lock file, so
// that a nested take shares the held descriptor instead of waiting for itself.
thread_local std::vector<std::weak_ptr<ProjectLock::Held>> t_held;

// The lock this thread holds in the data folder `folder`, or on the lock file `file` when given.
std::shared_ptr<ProjectLock::Held> held_by_this_thread(const struct stat& folder,
                                                       const struct stat* file = nullptr) {
  std::erase_if(t_held, [](const auto& w) { return w.expired(); });
  for (const auto& w : t_held) {
    auto held = w.lock();
    if (!held) continue;
    if (held->folder_id.is(folder)) return held;
    if (file != nullptr && held->id.is(*file)) return held;
  }
  return nullptr;
}

// Times a take finds the lock file or the data folder moved away from its name once the lock is
// held, and tries again, before it gives up: each time someone removed or replaced it within the
// moments of one take.
constexpr int kMaxTries = 16;

std::atomic<LockTakenStep> g_lock_taken_step{nullptr};

int injected_fault(LockStep step) {
  return project_lock_fault != nullptr ? project_lock_fault(step) : 0;
}

// A literal, so that its data ends in a NUL for the *at(2) calls.
constexpr std::string_view kLockFile = "project.lock";

Result<Fd> open_for_writing(const store::RootDir& data) {
  if (const int err = injected_fault(LockStep::OpenForWriting); err != 0) {
    return std::unexpected(OpError::fs_errno(data.path() / kLockFile, err));
  }
  // Never through a link: a cloned repository could carry one that leads out of the project.
  return open_data_file(data, kLockFile, O_RDWR | O_CREAT);
}

// Opens the lock file, creating it when missing; sets `read_only` when this user may only read it.
Result<Fd> open_lock_file(const store::RootDir& data, bool& read_only) {
  read_only = false;
  auto fd = open_for_writing(data);
  if (fd) return fd;
  const IoError* cause = fd.error().cause();
  const int err = cause != nullptr ? cause->code : 0;
  if (err != EACCES && err != EPERM && err != EROFS) return fd;
  // A lock file another user made in a folder shared with them: the lock orders processes and
  // writes nothing, so reading is all it needs. Not waiting on a special file put there.
  auto reading = open_data_file(data, kLockFile, O_RDONLY | O_NONBLOCK);
  if (!reading) return fd;
  read_only = true;
  return reading;
}

// Waits for the exclusive lock; 0 or the errno of the failure.
int lock_exclusive(int fd, bool read_only) {
  for (;;) {
    if (const int err = read_only ? injected_fault(LockStep::LockReadOnly) : 0; err != 0) {
      return err;
    }
    if (::flock(fd, LOCK_EX) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whether the file open at `file` is still the entry `project.lock` of the folder open at
// `data_dir`.
bool at_lock_name(const store::RootDir& data_dir, const struct stat& file) {
  return FileId::at(data_dir.fd(), kLockFile.data()) == FileId::of(file);
}

OpError never_settled(const std::filesystem::path& path, std::string_view what) {
  return OpError::fs(path, IoError::custom(IoErrorKind::ResourceBusy,
                                           fmt::format("{} each of the {} times the project lock "
                                                       "was taken; it orders no process meanwhile",
                                                       what, kMaxTries)));
}

}  // namespace

Result<ProjectLock> ProjectLock::acquire(const store::RootDir& data_dir) {
  for (int tries = 1;; ++tries) {
    const std::filesystem::path path = data_dir.path() / kLockFile;
    struct stat folder {};
    if (::fstat(data_dir.fd(), &folder) != 0) {
      return std::unexpected(OpError::fs_errno(data_dir.path(), errno));
    }
    // Before anything else: a nested take must never follow a moved folder.
    if (auto held = held_by_this_thread(folder)) return ProjectLock(std::move(held));
    bool read_only = false;
    auto fd = open_lock_file(data_dir, read_only);
    if (!fd) {
      // A folder removed with everything in it takes no new lock file; the one at its name now
      // may. Nobody can hold a lock in the removed one that this take could wait for.
      if (tries < kMaxTries && !data_dir.at_its_name()) {
        if (auto s = reopen_data_dir(data_dir); !s) return std::unexpected(std::move(s.error()));
        continue;
      }
      return std::unexpected(std::move(fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(refused_data_entry(path, "is not a regular file"));
    }
    if (auto held = held_by_this_thread(folder, &st)) return ProjectLock(std::move(held));
    // flock belongs to the open file description, so it also orders threads of one process that
    // each open their own descriptor.
    if (const int err = lock_exclusive(fd->get(), read_only); err != 0) {
      if (read_only && err == EBADF) {
        // A network file system may lock only a file open for writing.
        return std::unexpected(OpError::fs(
            path, IoError::custom(IoErrorKind::PermissionDenied,
                                  "this user cannot write the project's lock file, and this file "
                                  "system locks only a file open for writing")));
      }
      return std::unexpected(OpError::fs_errno(path, err));
    }
    // Those who take the lock later open the file at the name, in the folder at `.corvane`: a
    // lock on any other file keeps none of them out. The file is let go as this try ends.
    if (!at_lock_name(data_dir, st)) {
      if (tries < kMaxTries) continue;
      return std::unexpected(never_settled(path, "was removed or replaced"));
    }
    if (!data_dir.at_its_name()) {
      if (tries == kMaxTries) {
        return std::unexpected(never_settled(data_dir.path(), "was replaced or removed"));
      }
      // Followed while the old folder's lock is held, so that no thread of this process is at
      // work in it; its waiters then find the lock file at the name to be another and go on to
      // the folder followed.
      if (auto s = reopen_data_dir(data_dir); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    auto held = std::make_shared<Held>(std::move(*fd), st, folder);
    t_held.push_back(held);
    ProjectLock lock(std::move(held));
    if (const LockTakenStep step = g_lock_taken_step.load(); step != nullptr) {
      if (auto s = step(data_dir); !s) return std::unexpected(std::move(s.error()));
    }
    return lock;
  }
}

Result<bool> follow_data_dir(const store::RootDir& data_dir) {
  if (data_dir.at_its_name()) return false;
  struct stat folder {};
  if (::fstat(data_dir.fd(), &folder) != 0) {
    return std::unexpected(OpError::fs_errno(data_dir.path(), errno));
  }
  if (held_by_this_thread(folder)) return false;
  auto lock = ProjectLock::acquire(data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return true;
}

void set_lock_taken_step(LockTakenStep step) { g_lock_taken_step.store(step); }

Result<ProjectUpdate> ProjectUpdate::begin(const Project& current) {
  auto lock = ProjectLock::acquire(current.data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto project = current.reloaded();
  if (!project) return std::unexpected(std::move(project.error()));
  auto pending = PendingChanges::begin(*project, {"project.json"});
  if (!pending) return std::unexpected(std::move(pending.error()));
  return ProjectUpdate(std::move(*lock), std::move(*pending), std::move(*project));
}

}  // namespace corvane
