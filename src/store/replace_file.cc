#include "store/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "store/temporary_file.h"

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

// The errno value of a failed write; one that took nothing is EIO.
int write_errno(const IoError& e) { return e.code != 0 ? e.code : EIO; }

// Writes into the file in place. Only for entries that a rename must not replace (devices,
// pipes): a temporary regular file renamed over /dev/null would destroy it.
int write_in_place(const fs::path& target, std::string_view bytes) {
  auto fd = open_file(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fd.error().code;
  if (auto w = write_all(fd->get(), bytes); !w) return write_errno(w.error());
  return fd->close();
}

// The errno a write to a path without a file name meets ("", "dir/", ".").
int nameless_error(const fs::path& target) {
  if (target.empty()) return ENOENT;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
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

  const fs::path dir = target.parent_path();
  auto folder = open_file(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return folder.error().code;
  auto created = TemporaryFile::create(folder->get(), dir, TemporaryFile::new_name(name.native()));
  if (!created) return created.error().code;
  TemporaryFile& tmp = *created;
  if (existing && S_ISREG(st.st_mode) && ::fchmod(tmp.fd(), kept_mode(st.st_mode)) != 0) {
    return errno;
  }
  if (auto w = write_all(tmp.fd(), bytes); !w) return write_errno(w.error());
  if (const int err = tmp.sync_and_close(); err != 0) return err;
  if (::renameat(folder->get(), tmp.name().c_str(), folder->get(), name.c_str()) != 0) return errno;
  tmp.renamed();
  // The rename has happened; a failed sync of the folder cannot be undone and is not reported.
  (void)::fsync(folder->get());
  return 0;
}

}  // namespace

std::expected<void, IoError> outside::replace_file(const fs::path& location,
                                                   std::string_view bytes) {
  if (const int err = replace_file_errno(location, bytes); err != 0) {
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

}  // namespace corvane::store
