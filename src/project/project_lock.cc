#include "project/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "store/fs.h"

namespace corvane {

Result<ProjectLock> ProjectLock::acquire(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / ".corvane";
  if (auto ok = store::create_dirs(dir); !ok) return std::unexpected(ok.error());
  const std::filesystem::path path = dir / "project.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(OpError::fs_errno(path, errno));
  // flock belongs to the open file description, so it also orders threads of one process that
  // each acquire their own lock.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(OpError::fs_errno(path, err));
  }
  return ProjectLock(fd);
}

ProjectLock::~ProjectLock() {
  // Closing the last descriptor of the description releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<ProjectUpdate> ProjectUpdate::begin(const std::filesystem::path& root) {
  auto lock = ProjectLock::acquire(root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto project = Project::load(root);
  if (!project) return std::unexpected(std::move(project.error()));
  return ProjectUpdate(std::move(*lock), std::move(*project));
}

}  // namespace corvane
