#include "store/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/platform.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

// Links followed before giving up, as the kernel does for path lookups.
constexpr int kMaxLinkHops = 40;

// The file that a write through `path` lands in: the path itself, or the end of its chain of
// symbolic links, so that a linked file stays a link. Fails with an errno value.
std::expected<fs::path, int> resolve_links(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(ELOOP);
}

// Writes all bytes to an open descriptor; returns 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes into the file in place. Only for entries that a rename must not replace (devices,
// pipes): a temporary regular file renamed over /dev/null would destroy it.
int write_in_place(const fs::path& target, std::string_view bytes) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const int err = write_all(fd, bytes);
  const int closed = ::close(fd);
  if (err != 0) return err;
  return closed == 0 ? 0 : errno;
}

// The errno a write to a path without a file name meets ("", "dir/", ".").
int nameless_error(const fs::path& target) {
  if (target.empty()) return ENOENT;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
}

void sync_folder(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename has happened; a failed sync of the folder cannot be undone and is not reported.
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces the file's content so that a crash leaves the old or the new bytes, never a cut-off
// file: a temporary file beside the real file (the link's target for a symbolic link) takes the
// bytes and the existing file's permissions and is renamed over it. Returns 0 or an errno value.
int replace_file_errno(const fs::path& location, std::string_view bytes) {
  auto resolved = resolve_links(location);
  if (!resolved) return resolved.error();
  const fs::path& target = *resolved;
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return nameless_error(target);

  struct stat st{};
  const bool existing = ::stat(target.c_str(), &st) == 0;
  if (existing && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return write_in_place(target, bytes);
  }

  const fs::path tmp =
      target.parent_path() / fmt::format("{}.corvane-tmp-{}-{:016x}", name.native(),
                                         platform::process_id(), platform::random_u64());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;

  int err = 0;
  if (existing && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (err == 0) err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  sync_folder(target.parent_path());
  return 0;
}

}  // namespace

std::expected<void, IoError> replace_file(const fs::path& location, std::string_view bytes) {
  if (const int err = replace_file_errno(location, bytes); err != 0) {
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

}  // namespace corvane::store
