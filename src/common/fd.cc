/*
 * Wraps the system calls on descriptors and folders so that failures come back as values: an
 * IoError from the functions that open or write, an errno number from closing and listing. Owners
 * give up a handle by leaving -1 or a null pointer behind, which their destructors take as nothing
 * to close. FolderReader only borrows its descriptor and serves records from its buffer, which is
 * refilled here once they are used up.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { (void)close(); }

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  // The descriptor is released even when close fails (also on EINTR): retrying could close a
  // descriptor another thread has opened meanwhile.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::expected<DirStream, IoError> DirStream::open(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
  return DirStream(dir);
}

std::expected<DirStream, IoError> DirStream::adopt(Fd folder) {
  DIR* dir = ::fdopendir(folder.get());
  // On failure the descriptor still belongs to folder, whose destructor closes it; it is released
  // only once the stream owns it.
  if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
  (void)folder.release();
  return DirStream(dir);
}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) (void)::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    read_error_ = other.read_error_;
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_ != nullptr) (void)::closedir(dir_);
}

const dirent* DirStream::next() noexcept {
  // readdir(3) tells its end from a failure only through errno.
  errno = 0;
  const dirent* entry = ::readdir(dir_);
  read_error_ = entry == nullptr ? errno : 0;
  return entry;
}

const dirent64* FolderReader::refill() noexcept {
  ssize_t n;
  do {
    n = ::getdents64(fd_, buffer_, sizeof buffer_);
  } while (n < 0 && errno == EINTR);
  read_error_ = n < 0 ? errno : 0;
  if (n <= 0) {
    // Equal offsets make the following call read again instead of taking an old record.
    at_ = filled_ = 0;
    return nullptr;
  }
  at_ = 0;
  filled_ = static_cast<std::size_t>(n);
  return take();
}

const dirent64* FolderReader::broken() noexcept {
  read_error_ = EIO;
  at_ = filled_ = 0;
  return nullptr;
}

std::expected<Fd, IoError> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(fd);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    // After a short write only the rest is tried: of 10 bytes with 4 taken, the next call gets 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace corvane
