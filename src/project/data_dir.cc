#include "project/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "common/fd.h"
#include "common/file_id.h"
#include "store/fs.h"

namespace corvane {

namespace {

bool cannot_write(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

OpError refused_data_entry(const std::filesystem::path& path, std::string_view what) {
  return OpError::fs(
      path, IoError::custom(IoErrorKind::InvalidInput, fmt::format("{}; remove it", what)));
}

// Reads would fail too, and later than they should: SQLite needs to write its shared-memory file
// beside the database even to read it.
OpError read_only_folder(const std::filesystem::path& dir) {
  return OpError::fs(dir, IoError::custom(IoErrorKind::ReadOnlyFilesystem,
                                          "the folder cannot be written; Corvane needs to write "
                                          "in it (the index and the project lock live there)"));
}

Result<store::RootDir> open_data_dir(const store::RootDir& root) {
  // It holds the index, the lock, comments, templates and themes: a link would have all of them
  // read and written wherever it leads.
  auto data = root.open_child_folder(kDataDirName, store::RootDir::Missing::Create);
  if (data) return data;
  const IoError* cause = data.error().cause();
  const int err = cause != nullptr ? cause->code : 0;
  const std::filesystem::path path = root.path() / kDataDirName;
  if (err == ELOOP) return std::unexpected(refused_data_entry(path, "is a symbolic link"));
  if (err == ENOTDIR) return std::unexpected(refused_data_entry(path, "is not a directory"));
  if (cannot_write(err)) {
    // Made by nobody: the root is what cannot be written.
    struct stat st {};
    if (::fstatat(root.fd(), std::string(kDataDirName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      return std::unexpected(read_only_folder(root.path()));
    }
  }
  return data;
}

namespace {

// Where in the project root the folder `held` is now, looked for among the root's entries by its
// identity: the common case, a `.corvane` renamed aside beside its name. Nothing when it is not
// there (moved elsewhere, or the root cannot be listed).
std::optional<std::filesystem::path> found_in_root(const store::RootDir& root, FileId held) {
  const Fd folder(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  FolderReader listing(folder.get());
  while (const dirent64* de = listing.next()) {
    // The listing's inode number is the entry's own but for a mount point, which no folder
    // renamed aside is.
    if (de->d_ino != held.ino) continue;
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder.get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        held.is(st)) {
      return root.path() / name;
    }
  }
  return std::nullopt;
}

// The notice of a data folder that left its name under this process, which now uses the folder
// at that name (`made` when it made it): what the old folder holds of the index alone, its audit
// history and idempotency keys, is not in the index used from now on.
std::string moved_away_text(const std::filesystem::path& name, const struct stat& held,
                            const std::optional<std::filesystem::path>& now, bool made) {
  std::string gone;
  std::string whose = "the old folder";
  if (now) {
    gone = fmt::format("was moved to {} while in use", path_text(*now));
    whose = path_text(*now);
  } else if (held.st_nlink == 0) {
    gone = "was removed while in use";
  } else {
    gone = "was moved away while in use, and where it is now cannot be told";
  }
  const std::string shown = path_text(name);
  if (made) {
    return fmt::format(
        "{} {}; a new {} was made, whose index starts without the audit history and idempotency "
        "keys of {}",
        shown, gone, shown, whose);
  }
  return fmt::format(
      "{} {}; the folder put in its place is used from now on, and the audit history and "
      "idempotency keys of {} are not carried into its index",
      shown, gone, whose);
}

// Whether this process has not yet told of following the folder `held` to `now`: another
// descriptor of the same folder (a handle opened apart from the project's) follows it too, and the
// user hears of it once. The held folder's change time tells one move from a later one of the same
// two folders (moved back and forth), and from folders of a later project that got their numbers.
bool first_told(const struct stat& held, std::optional<FileId> now) {
  struct Told {
    FileId held;
    std::int64_t changed_ns;
    std::optional<FileId> now;
    bool operator==(const Told& other) const {
      return held == other.held && changed_ns == other.changed_ns && now == other.now;
    }
  };
  const Told followed{
      FileId::of(held),
      static_cast<std::int64_t>(held.st_ctim.tv_sec) * 1'000'000'000 + held.st_ctim.tv_nsec, now};
  static std::mutex mu;
  static std::vector<Told> told;
  std::lock_guard lock(mu);
  if (std::ranges::find(told, followed) != told.end()) return false;
  told.push_back(followed);
  return true;
}

}  // namespace

Status reopen_data_dir(const store::RootDir& data) {
  const store::RootDir* root = data.parent();
  if (root == nullptr) {
    return std::unexpected(OpError::internal(
        fmt::format("not a data folder opened in its project: {}", path_text(data.path()))));
  }
  struct stat held {};
  if (::fstat(data.fd(), &held) != 0) return std::unexpected(OpError::fs_errno(data.path(), errno));
  const bool made = !FileId::at(root->fd(), std::string(kDataDirName).c_str());
  auto now = open_data_dir(*root);
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto s = data.take_place_of(*now); !s) return s;
  if (first_told(held, FileId::of_fd(now->fd()))) {
    const std::optional<std::filesystem::path> where =
        held.st_nlink == 0 ? std::nullopt : found_in_root(*root, FileId::of(held));
    diag::notice("corvane::project", moved_away_text(data.path(), held, where, made));
  }
  return {};
}

Result<store::RootDir> open_data_dir(const std::filesystem::path& root) {
  // As `.corvane` is made with any folder missing above it, a failure on the way is one to make
  // it, named so.
  const auto failed_on_the_way = [&](const OpError& error) {
    const IoError* cause = error.cause();
    return OpError::fs(
        root / kDataDirName,
        cause != nullptr ? *cause : IoError::custom(IoErrorKind::Other, error.message()));
  };
  if (auto made = store::outside::create_dirs(root); !made) {
    return std::unexpected(failed_on_the_way(made.error()));
  }
  auto dir = store::RootDir::open(root);
  if (!dir) return std::unexpected(failed_on_the_way(dir.error()));
  return open_data_dir(*dir);
}

Status check_data_file(const store::RootDir& data, std::string_view name) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(data.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(OpError::fs_errno(data.path() / entry, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(refused_data_entry(data.path() / entry, "is a symbolic link"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refused_data_entry(data.path() / entry, "is not a regular file"));
  }
  return {};
}

Result<Fd> open_data_file(const store::RootDir& data, std::string_view name, int flags,
                          mode_t mode) {
  const std::string entry(name);
  int fd;
  do {
    fd = ::openat(data.fd(), entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(fd);
  const int err = errno;
  // With O_NOFOLLOW a single name fails so only when it is a link.
  if (err == ELOOP) {
    return std::unexpected(refused_data_entry(data.path() / entry, "is a symbolic link"));
  }
  return std::unexpected(OpError::fs_errno(data.path() / entry, err));
}

}  // namespace corvane
