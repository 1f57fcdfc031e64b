#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace corvane {

// The identity of a file: its device and inode. Two names, or a name and a descriptor, lead to
// the same file exactly when their identities are equal; a name that leads to another file since
// it was looked at has another identity.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
  // The file open at `fd`; nothing when it cannot be looked at.
  static std::optional<FileId> of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return of(st);
  }
  // The entry `name` in the folder open at `folder`, never through a link (a link is a file of
  // its own); nothing when there is none or it cannot be looked at.
  static std::optional<FileId> at(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return of(st);
  }

  // Whether `st` describes this file.
  bool is(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
  bool is(const std::optional<struct stat>& st) const { return st && is(*st); }

  friend bool operator==(const FileId&, const FileId&) = default;
};

}  // namespace corvane
