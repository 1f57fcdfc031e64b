#include "store/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "store/root_dir.h"
#include "store/temporary_file.h"

namespace corvane::store {
namespace {

constexpr std::array<std::chrono::milliseconds, 5> kRenamePauses = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(200)};

// How much new content is written before its write-back is started.
constexpr off_t kWriteBackBytes = 256 * 1024;

AtomicWriteHooks& hooks() {
  static AtomicWriteHooks h;
  return h;
}

// Renames `from` over `to` in the open folder `folder`; `from_path` and `to_path` name them for
// the tests' hook. Returns 0 or an errno value.
int do_rename(int folder, const std::string& from, const std::string& to,
              const std::filesystem::path& from_path, const std::filesystem::path& to_path) {
  if (hooks().rename) return hooks().rename(from_path, to_path);
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

void do_sleep(std::chrono::milliseconds d) {
  if (hooks().sleep) {
    hooks().sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Splits a path into its parent and its last name. A trailing separator and "." components do
// not count as names; a last component ".." has no name; a bare root has no parent.
struct Split {
  bool has_parent = false;
  bool has_name = false;
  std::filesystem::path parent;
  std::string name;
};

Split split_path(const std::filesystem::path& path) {
  Split out;
  std::vector<std::filesystem::path> parts;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    parts.push_back(c);
  }
  if (parts.empty()) return out;
  const std::filesystem::path& last = parts.back();
  if (path.has_root_directory() && parts.size() == 1 && last == path.root_path()) return out;
  out.has_parent = true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out.parent /= parts[i];
  if (last == "..") {
    out.parent /= last;
    return out;
  }
  out.has_name = true;
  out.name = last.native();
  return out;
}

// The write itself, in the folder open at `folder` (named `dir`): the temporary file is made and
// renamed over `name` inside that one folder, whatever its path leads to meanwhile.
Status write_in_folder(int folder, const std::filesystem::path& dir, const std::string& name,
                       const std::filesystem::path& path,
                       const std::function<Status(const PieceWriter&)>& produce,
                       const BeforeRename& before_rename) {
  std::string tmp_name = TemporaryFile::new_name(name);
  auto created = TemporaryFile::create(folder, dir, tmp_name);
  if (!created) return std::unexpected(OpError::fs(dir / tmp_name, std::move(created.error())));
  TemporaryFile& tmp = *created;
  // The new content keeps the permissions of the file it replaces (kept_mode); a new file has the
  // mode the umask leaves.
  struct stat old{};
  if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(tmp.fd(), kept_mode(old.st_mode)) != 0) {
    return std::unexpected(OpError::fs_errno(tmp.path(), errno));
  }

  // Large content is handed to the disk while later pieces are still being made, so that the
  // final fsync waits only for the tail; the fsync still decides whether the write succeeded.
  off_t written = 0;
  off_t handed = 0;
  const PieceWriter write = [&](std::string_view bytes) -> Status {
    if (auto w = write_all(tmp.fd(), bytes); !w) {
      return std::unexpected(OpError::fs(tmp.path(), std::move(w.error())));
    }
    written += static_cast<off_t>(bytes.size());
    if (written - handed >= kWriteBackBytes) {
      (void)::sync_file_range(tmp.fd(), handed, written - handed, SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
    return {};
  };
  if (auto ok = produce(write); !ok) return ok;
  if (const int err = tmp.sync_and_close(); err != 0) {
    return std::unexpected(OpError::fs_errno(tmp.path(), err));
  }
  if (before_rename) {
    if (auto ok = before_rename(); !ok) return ok;
  }

  IoError last;
  for (std::size_t attempt = 0; attempt < kRenamePauses.size(); ++attempt) {
    const int err = do_rename(folder, tmp.name(), name, tmp.path(), path);
    if (err == 0) {
      tmp.renamed();
      // The rename already happened; a failure here cannot be undone and is not reported.
      (void)::fsync(folder);
      return {};
    }
    last = IoError::from_errno(err);
    if (last.kind != IoErrorKind::PermissionDenied && last.kind != IoErrorKind::Other) break;
    do_sleep(kRenamePauses[attempt]);
  }
  return std::unexpected(OpError::fs(path, std::move(last)));
}

}  // namespace

Status outside::atomic_write(const std::filesystem::path& path, std::string_view bytes,
                             const BeforeRename& before_rename) {
  return atomic_write_pieces(
      path, [bytes](const PieceWriter& write) { return write(bytes); }, before_rename);
}

Status outside::atomic_write_pieces(const std::filesystem::path& path,
                                    const std::function<Status(const PieceWriter&)>& produce,
                                    const BeforeRename& before_rename) {
  const Split split = split_path(path);
  if (!split.has_parent) {
    return std::unexpected(OpError::internal(fmt::format("path has no parent: {}", path_text(path))));
  }
  if (!split.has_name) {
    return std::unexpected(
        OpError::internal(fmt::format("path has no file name: {}", path_text(path))));
  }
  auto folder = open_file(split.parent.empty() ? std::filesystem::path(".") : split.parent,
                          O_RDONLY | O_DIRECTORY);
  if (!folder) {
    return std::unexpected(OpError::fs(split.parent / TemporaryFile::new_name(split.name),
                                       std::move(folder.error())));
  }
  return write_in_folder(folder->get(), split.parent, split.name, path, produce, before_rename);
}

Status atomic_write(const RootDir& dir, const std::filesystem::path& path, std::string_view bytes,
                    const BeforeRename& before_rename) {
  return atomic_write_pieces(
      dir, path, [bytes](const PieceWriter& write) { return write(bytes); }, before_rename);
}

Status atomic_write_pieces(const RootDir& dir, const std::filesystem::path& path,
                           const std::function<Status(const PieceWriter&)>& produce,
                           const BeforeRename& before_rename) {
  auto at = open_parent(dir, path);
  if (!at) {
    const IoError* cause = at.error().cause();
    // A missing folder fails where the temporary file would have been made, as by path.
    if (cause != nullptr && (cause->code == ENOENT || cause->code == ENOTDIR)) {
      const std::filesystem::path parent = path.parent_path();
      return std::unexpected(OpError::fs(parent / TemporaryFile::new_name(path.filename().native()),
                                         *cause));
    }
    return std::unexpected(std::move(at.error()));
  }
  return write_in_folder(at->parent.get(), path.parent_path(), at->name, path, produce,
                         before_rename);
}

ScopedAtomicWriteHooks::ScopedAtomicWriteHooks(AtomicWriteHooks h) : prev_(std::move(hooks())) {
  hooks() = std::move(h);
}

ScopedAtomicWriteHooks::~ScopedAtomicWriteHooks() { hooks() = std::move(prev_); }

}  // namespace corvane::store
