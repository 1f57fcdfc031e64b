/*
 * Looks up, renames, removes, reads and writes entries of one held folder, naming each relative to
 * the folder's descriptor; the full path from `shown` goes into errors and to `atomic_write`.
 * `entry` is the common lookup, which removal, writing and the choice of permissions consult
 * before they act. No state is kept between calls, so an answer about a name can be outdated by
 * the next call unless the caller holds the project lock. Renames and removals are not flushed
 * here: `sync_folder_entries` has to follow them where they must survive a crash.
 */
#include "index/recovery/data_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/fd.h"
#include "store/atomic_write.h"

namespace corvane::index::recovery {

std::string with_suffix(std::string_view name, std::string_view suffix) {
  std::string out(name);
  out += suffix;
  return out;
}

std::filesystem::path shown(const store::RootDir& data, std::string_view name) {
  return data.path() / std::string(name);
}

// A missing name is an empty value, not an error; other failures are errors. A symbolic link is
// described itself, so a dangling one still counts as present.
Result<std::optional<struct stat>> entry(const store::RootDir& data, std::string_view name) {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(data.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<struct stat>(st);
  }
  if (errno == ENOENT) return std::optional<struct stat>();
  return std::unexpected(OpError::fs_errno(shown(data, name), errno));
}

bool taken(const store::RootDir& data, std::string_view name) {
  auto st = entry(data, name);
  // A lookup that failed counts as taken, so a name that could not be checked is not treated as
  // free.
  return !st || st->has_value();
}

// Gives 0 or the errno value, so that a caller can tell EEXIST from other failures.
int rename_no_replace(const store::RootDir& data, std::string_view from, std::string_view to) {
  const std::string f(from);
  const std::string t(to);
  if (::renameat2(data.fd(), f.c_str(), data.fd(), t.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse to replace: looked at just before, under the project lock
  // that every process replacing these files holds.
  struct stat st {};
  if (::fstatat(data.fd(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(data.fd(), f.c_str(), data.fd(), t.c_str()) == 0 ? 0 : errno;
}

Status remove_file(const store::RootDir& data, std::string_view name) {
  auto st = entry(data, name);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return {};
  if (S_ISDIR((*st)->st_mode)) {
    return std::unexpected(
        OpError::fs(shown(data, name),
                    IoError::custom(IoErrorKind::IsADirectory, "is a directory; remove it")));
  }
  const std::string n(name);
  // A file that vanished since the lookup is as good as removed.
  if (::unlinkat(data.fd(), n.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(OpError::fs_errno(shown(data, name), errno));
  }
  return {};
}

Status remove_database(const store::RootDir& data, std::string_view name, Folders folders) {
  const auto remove = [&](std::string_view entry_name) -> Status {
    auto removed = remove_file(data, entry_name);
    const IoError* cause = removed ? nullptr : removed.error().cause();
    // Only the folder error is forgiven; any other failure still reaches the caller.
    if (folders == Folders::Leave && cause != nullptr && cause->kind == IoErrorKind::IsADirectory) {
      return {};
    }
    return removed;
  };
  // The database goes last: a log left beside a file of the same name would be replayed into it.
  for (std::string_view suffix : kSideFiles) {
    // The first failure ends the removal, so the database stays while one of its side files could
    // not be removed.
    if (auto s = remove(with_suffix(name, suffix)); !s) return s;
  }
  return remove(name);
}

std::optional<std::string> read_small(const store::RootDir& data, std::string_view name,
                                      std::size_t limit) {
  const std::string n(name);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could turn it down.
  const int raw = ::openat(data.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  const Fd fd(raw);
  struct stat st {};
  // The limit is inclusive: with a limit of 4096, a file of 4096 bytes is read and one of 4097
  // gives nothing.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    // It grew while read: not what was written.
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

Status write_small(const store::RootDir& data, std::string_view name, std::string_view text) {
  // The rename over a folder would fail with a cause that does not say what to do.
  auto st = entry(data, name);
  if (!st) return std::unexpected(std::move(st.error()));
  if (*st && S_ISDIR((*st)->st_mode)) {
    return std::unexpected(
        OpError::fs(shown(data, name),
                    IoError::custom(IoErrorKind::IsADirectory, "is a directory; remove it")));
  }
  if (auto s = store::atomic_write(data, shown(data, name), text); !s) return s;
  // The file just put there, never through a link that may have taken its place since.
  const std::string n(name);
  const Fd written(::openat(data.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now {};
  const mode_t mode = index_mode(data);
  // Comparing with 07777 also catches special bits: 04644 differs from 0644 and is reset. The text
  // is already in place, so failing to set the mode does not fail the write.
  if (written.valid() && ::fstat(written.get(), &now) == 0 && S_ISREG(now.st_mode) &&
      (now.st_mode & 07777) != mode) {
    (void)::fchmod(written.get(), mode);
  }
  return {};
}

mode_t index_mode(const store::RootDir& data) {
  auto st = entry(data, kLive);
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return 0644;
  // Keeps read and write bits only: a live index of mode 0750 gives 0640.
  return (*st)->st_mode & 0666;
}

Status sync_folder_entries(const store::RootDir& data) {
  // The held descriptor is opened O_PATH, which fsync refuses (EBADF).
  const int raw = ::openat(data.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(OpError::fs_errno(data.path(), errno));
  const Fd folder(raw);
  if (::fsync(folder.get()) != 0) return std::unexpected(OpError::fs_errno(data.path(), errno));
  return {};
}

}  // namespace corvane::index::recovery
