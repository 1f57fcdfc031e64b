#include "store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/unicode.h"
#include "store/file_read.h"
#include "store/open_beneath.h"
#include "store/paths.h"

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

// The failure the tests give the open of `path` for reading, 0 for none; they may change the
// file meanwhile.
int open_fault(const std::filesystem::path& path) {
  return read_open_fault != nullptr ? read_open_fault(path) : 0;
}

std::expected<Fd, IoError> open_for_reading(const std::filesystem::path& path, int flags) {
  if (const int err = open_fault(path); err != 0) return std::unexpected(IoError::from_errno(err));
  return open_file(path, flags);
}

// Opening a FIFO for reading blocks until a writer comes; O_NONBLOCK returns at once, and on a
// regular file it changes nothing.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

// Whether opening a project file failed because there is no file to read there: no entry (a
// dangling link's included), something on the way that is no folder, links that loop, or a path
// refused as leading out of the project.
bool nothing_there(const IoError& cause) {
  if (cause.code == 0) return cause.kind == IoErrorKind::InvalidInput;
  return cause.code == ENOENT || cause.code == ENOTDIR || cause.code == ELOOP;
}

Result<std::string> checked_text(Result<std::string> bytes, const std::filesystem::path& path) {
  if (bytes && !unicode::is_valid_utf8(*bytes)) {
    return std::unexpected(OpError::fs(
        path, IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return bytes;
}

// The content of the regular file that `fd` opened, nothing when it opened nothing to read.
Result<std::optional<std::string>> read_if_there(Result<Fd> fd,
                                                 const std::filesystem::path& path) {
  if (!fd) {
    const IoError* cause = fd.error().cause();
    if (cause != nullptr && nothing_there(*cause)) return std::nullopt;
    return std::unexpected(std::move(fd.error()));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = read_to_end(fd->get(), path, std::numeric_limits<std::size_t>::max(),
                           static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> checked_text(Result<std::optional<std::string>> bytes,
                                                const std::filesystem::path& path) {
  if (bytes && *bytes && !unicode::is_valid_utf8(**bytes)) {
    return std::unexpected(OpError::fs(
        path, IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return bytes;
}

}  // namespace

Result<std::string> read_open_file(int fd, const std::filesystem::path& path, std::size_t limit) {
  struct stat st{};
  std::optional<std::size_t> size;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::size_t>(st.st_size);
  return read_to_end(fd, path, limit, size);
}

Result<RegularFile> read_regular_file(int fd, const std::filesystem::path& path) {
  RegularFile out;
  if (::fstat(fd, &out.st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
  // What reading a folder has always answered.
  if (S_ISDIR(out.st.st_mode)) return std::unexpected(OpError::fs_errno(path, EISDIR));
  if (!S_ISREG(out.st.st_mode)) {
    return std::unexpected(
        OpError::fs(path, IoError::custom(IoErrorKind::InvalidInput, "not a regular file")));
  }
  auto bytes = read_to_end(fd, path, std::numeric_limits<std::size_t>::max(),
                           static_cast<std::size_t>(out.st.st_size));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.bytes = std::move(*bytes);
  return out;
}

Result<std::string> read_bytes(const RootDir& dir, const std::filesystem::path& path) {
  auto fd = open_in(dir, path, kReadFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto file = read_regular_file(fd->get(), path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

Result<std::string> read_text(const RootDir& dir, const std::filesystem::path& path) {
  return checked_text(read_bytes(dir, path), path);
}

Result<std::string> read_entry(const RootDir& folder, std::string_view name,
                               const std::filesystem::path& path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        OpError::internal(fmt::format("not a name in its folder: {}", path_text(path))));
  }
  if (const int err = open_fault(path); err != 0) {
    return std::unexpected(OpError::fs_errno(path, err));
  }
  const std::string entry(name);
  int fd;
  do {
    fd = ::openat(folder.fd(), entry.c_str(), kReadFlags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(OpError::fs_errno(path, errno));
  Fd held(fd);
  auto file = read_regular_file(held.get(), path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

Result<std::optional<std::string>> read_project_file(const RootDir& dir,
                                                     const std::filesystem::path& path) {
  return read_if_there(open_in(dir, path, kReadFlags), path);
}

Result<std::optional<std::string>> read_project_text(const RootDir& dir,
                                                     const std::filesystem::path& path) {
  return checked_text(read_project_file(dir, path), path);
}

namespace outside {

Result<std::string> read_bytes(const std::filesystem::path& path) {
  auto fd = open_for_reading(path, kReadFlags);
  if (!fd) return std::unexpected(OpError::fs(path, std::move(fd.error())));
  auto file = read_regular_file(fd->get(), path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

Result<std::string> read_text(const std::filesystem::path& path) {
  return checked_text(read_bytes(path), path);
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

}  // namespace outside

}  // namespace corvane::store
