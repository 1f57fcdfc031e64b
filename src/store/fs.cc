#include "store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "common/fd.h"
#include "common/unicode.h"
#include "store/file_read.h"

namespace corvane::store {

namespace {

// The content from the descriptor's position to its end, or its first `limit` bytes. `size` is
// the size of a regular file, when known: the bytes are then read straight into the text, and a
// read that comes back short of it (or of `limit`) is the end, sparing the read that would
// return nothing.
Result<std::string> read_to_end(int fd, const std::filesystem::path& path, std::size_t limit,
                                std::optional<std::size_t> size) {
  std::string out;
  if (size) {
    const std::size_t want = std::min(*size, limit);
    // One byte past the expected size tells a file that grew meanwhile.
    const std::size_t ask = want < limit ? want + 1 : want;
    out.resize(ask);
    std::size_t got = 0;
    while (got < ask) {
      const ssize_t n = ::read(fd, out.data() + got, ask - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OpError::fs_errno(path, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (got < ask) break;
    }
    out.resize(got);
    if (got < ask || got == limit) return out;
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

}  // namespace

Result<std::string> read_open_file(int fd, const std::filesystem::path& path, std::size_t limit) {
  struct stat st{};
  std::optional<std::size_t> size;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::size_t>(st.st_size);
  return read_to_end(fd, path, limit, size);
}

Result<std::string> read_bytes(const std::filesystem::path& path) {
  // Opening a FIFO for reading blocks until a writer comes; O_NONBLOCK returns at once, and on a
  // regular file it changes nothing.
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(OpError::fs(path, std::move(fd.error())));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
  // What reading a folder has always answered.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpError::fs_errno(path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        OpError::fs(path, IoError::custom(IoErrorKind::InvalidInput, "not a regular file")));
  }
  return read_to_end(fd->get(), path, std::numeric_limits<std::size_t>::max(),
                     static_cast<std::size_t>(st.st_size));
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
