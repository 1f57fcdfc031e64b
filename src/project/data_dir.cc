#include "project/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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

Status reopen_data_dir(const store::RootDir& data) {
  const store::RootDir* root = data.parent();
  if (root == nullptr) {
    return std::unexpected(OpError::internal(
        fmt::format("not a data folder opened in its project: {}", path_text(data.path()))));
  }
  auto now = open_data_dir(*root);
  if (!now) return std::unexpected(std::move(now.error()));
  return data.take_place_of(*now);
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
