#include "project/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/fd.h"
#include "project/data_dir.h"

namespace corvane {

struct ProjectLock::Held {
  Held(Fd f, dev_t d, ino_t i) : fd(std::move(f)), dev(d), ino(i) {}

  // Closing the last descriptor of the description releases the lock.
  Fd fd;
  dev_t dev;
  ino_t ino;
};

namespace {

// The locks this thread holds, by the identity of their lock file, so that a nested take shares
// the held descriptor instead of waiting for itself.
thread_local std::vector<std::weak_ptr<ProjectLock::Held>> t_held;

std::shared_ptr<ProjectLock::Held> held_by_this_thread(const struct stat& st) {
  std::erase_if(t_held, [](const auto& w) { return w.expired(); });
  for (const auto& w : t_held) {
    auto held = w.lock();
    if (held && held->dev == st.st_dev && held->ino == st.st_ino) return held;
  }
  return nullptr;
}

std::atomic<LockTakenStep> g_lock_taken_step{nullptr};

int injected_fault(LockStep step) {
  return project_lock_fault != nullptr ? project_lock_fault(step) : 0;
}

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

}  // namespace

Result<ProjectLock> ProjectLock::acquire(const store::RootDir& data_dir) {
  const std::filesystem::path path = data_dir.path() / kLockFile;
  bool read_only = false;
  auto fd = open_lock_file(data_dir, read_only);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refused_data_entry(path, "is not a regular file"));
  }
  if (auto held = held_by_this_thread(st)) return ProjectLock(std::move(held));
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
  auto held = std::make_shared<Held>(std::move(*fd), st.st_dev, st.st_ino);
  t_held.push_back(held);
  ProjectLock lock(std::move(held));
  if (const LockTakenStep step = g_lock_taken_step.load(); step != nullptr) {
    if (auto s = step(data_dir); !s) return std::unexpected(std::move(s.error()));
  }
  return lock;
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
