#include "store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unicode.h"
#include "store/file_read.h"

namespace corvane::store {

Result<std::string> read_open_file(int fd, const std::filesystem::path& path, std::size_t limit) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpError::fs_errno(path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_bytes(const std::filesystem::path& path) {
  // Opening a FIFO for reading blocks until a writer comes; O_NONBLOCK returns at once, and on a
  // regular file it changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OpError::fs_errno(path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OpError::fs_errno(path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    // What reading a folder has always answered.
    ::close(fd);
    return std::unexpected(OpError::fs_errno(path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(
        OpError::fs(path, IoError::custom(IoErrorKind::InvalidInput, "not a regular file")));
  }
  auto out = read_open_file(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!unicode::is_valid_utf8(*bytes)) {
    return std::unexpected(OpError::fs(
        path, IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return bytes;
}

bool exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_special_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

Status create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(OpError::fs_errno(dir, ec.value()));
  return {};
}

}  // namespace corvane::store
