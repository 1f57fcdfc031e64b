#include "store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpError::fs_errno(path, errno));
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

Status create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(OpError::fs_errno(dir, ec.value()));
  return {};
}

}  // namespace corvane::store
