/*
 * Closes, opens and writes raw POSIX descriptors for the logging code, with open and write
 * failures returned as IoError.
 */
#include "logging/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::logging {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves other at -1, so its destructor does not close the same descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Fd, IoError> open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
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
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace corvane::logging
