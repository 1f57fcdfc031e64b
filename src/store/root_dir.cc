#include "store/root_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file_id.h"
#include "store/fs.h"
#include "store/open_beneath.h"
#include "store/paths.h"

namespace corvane::store {

namespace fs = std::filesystem;

namespace {

// Folders below a removed folder that the removal goes into; deeper ones fail with ELOOP, as a
// path resolution would.
constexpr int kMaxRemoveDepth = 256;

// The failure the tests give the open of `path` for reading, 0 for none; they may change the
// file meanwhile.
int read_fault(const fs::path& path, int flags) {
  if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) != O_RDONLY) return 0;
  return read_open_fault != nullptr ? read_open_fault(path) : 0;
}

// Whether the path is `dir`'s own path, name by name as written, so that it has no last name
// inside the folder.
bool names_the_folder(const std::string& rel) { return rel.empty() || rel == "."; }

// The lexical split of a path relative to a folder into the folder part and the last name: "."
// names and trailing separators do not count; a last name ".." is none.
struct Split {
  std::string parent;
  std::string name;
};
std::optional<Split> split_last(std::string_view rel) {
  while (true) {
    while (rel.ends_with('/') && rel.size() > 1) rel.remove_suffix(1);
    if (rel.ends_with("/.")) {
      rel.remove_suffix(2);
      continue;
    }
    break;
  }
  if (rel.empty() || rel == "." || rel == "/") return std::nullopt;
  const std::size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name == ".." || name == ".") return std::nullopt;
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash == 0 ? 1 : slash);
  return Split{std::string(parent), std::string(name)};
}

Result<Fd> open_relative(const RootDir& dir, const fs::path& shown, const std::string& rel,
                         int flags) {
  if (!rel.starts_with('/')) {
    auto fd = open_beneath(dir.fd(), rel.c_str(), flags);
    if (fd) return std::move(*fd);
    if (fd.error().code != EXDEV) return std::unexpected(OpError::fs(shown, std::move(fd.error())));
  }
  // Refused as leading out: the path may still stay inside through a link with an absolute
  // target, or one that leaves the folder and comes back, or name the folder in another
  // spelling. Its links, read once, give the place it leads to, which is then opened beneath the
  // folder in the same way: what the reading found is never trusted.
  auto target = resolve_links_under_root(dir.path(), rel);
  if (!target) {
    const IoError* cause = target.error().cause();
    if (cause == nullptr) return std::unexpected(std::move(target.error()));
    return std::unexpected(OpError::fs(shown, *cause));
  }
  if (const int err = read_fault(dir.path() / *target, flags); err != 0) {
    return std::unexpected(OpError::fs_errno(shown, err));
  }
  auto fd = open_beneath(dir.fd(), target->c_str(), flags);
  if (fd) return std::move(*fd);
  // A link leading out swapped in since the links were read.
  if (fd.error().code == EXDEV) return std::unexpected(escapes_root(shown));
  return std::unexpected(OpError::fs(shown, std::move(fd.error())));
}

// Whether a failure to reach a path means there is nothing there to use.
bool nothing_there(const OpError& err) {
  const IoError* cause = err.cause();
  if (cause == nullptr) return false;
  if (cause->code == 0) return cause->kind == IoErrorKind::InvalidInput;
  return cause->code == ENOENT || cause->code == ENOTDIR || cause->code == ELOOP;
}

Status fail(const fs::path& path, int err) { return std::unexpected(OpError::fs_errno(path, err)); }

// The names in the folder open at `folder` ("." and ".." left out), or the errno of the read that
// failed. Out of line, so that the reader's buffer is not on the stack of every level of a
// recursive removal.
[[gnu::noinline]] std::expected<std::vector<std::string>, int> names_in(int folder) {
  FolderReader listing(folder);
  std::vector<std::string> names;
  while (const dirent64* de = listing.next()) {
    const std::string_view name = de->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (listing.read_error() != 0) return std::unexpected(listing.read_error());
  return names;
}

// Whether a removal takes entries away, or only looks for what it would refuse.
enum class Pass { Check, Remove };

// Whether entries of the open folder may be removed: unlinkat(2) in it needs the folder writable
// and searchable by this process, on a file system that is not read-only, and not immutable.
Status may_remove_in(int folder, const fs::path& shown) {
  if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return fail(shown, errno);
  return {};
}

// The type of the entry `name` in the open folder, a link not followed, when the entry itself
// lets a removal take it: one immutable or append-only is EPERM, as its unlinkat(2) would be, and
// a mount point EBUSY, as its rmdir(2) would be once the removal had emptied it. Nothing when the
// entry is gone.
Result<std::optional<mode_t>> removable_entry(int folder, const std::string& name,
                                              const fs::path& path) {
  struct statx sx {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(OpError::fs_errno(path, errno));
  }
  if ((sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0) {
    return std::unexpected(OpError::fs_errno(path, EPERM));
  }
  if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return std::unexpected(OpError::fs_errno(path, EBUSY));
  }
  return std::optional<mode_t>(sx.stx_mode);
}

// Removes everything in the open folder `folder`, never following a link: each entry is looked
// at where it is, and a folder is opened without following a link, so that one swapped for a
// link meanwhile fails the open instead of leading the removal elsewhere. `removed` hears of each
// entry gone. With Pass::Check it goes down the same folders in the same way, removing nothing,
// and fails where the removal would: at the depth bound, at a folder it cannot open or list, at
// an entry it may not remove. `seen`, when given, hears of each entry before it is taken (with
// Pass::Check, as it is found) and may stop the pass.
Status remove_contents(int folder, const fs::path& shown, int depth, Pass pass,
                       const RemovedEntry& removed, const EntrySeen& seen) {
  if (depth > kMaxRemoveDepth) return fail(shown, ELOOP);
  auto names = names_in(folder);
  if (!names) return fail(shown, names.error());
  if (pass == Pass::Check && !names->empty()) {
    if (auto ok = may_remove_in(folder, shown); !ok) return ok;
  }
  for (const std::string& name : *names) {
    const fs::path path = shown / name;
    if (pass == Pass::Check) {
      auto mode = removable_entry(folder, name, path);
      if (!mode) return std::unexpected(std::move(mode.error()));
      if (!*mode) continue;
      if (seen) {
        if (auto ok = seen(path, **mode); !ok) return ok;
      }
      if (!S_ISDIR(**mode)) continue;
    } else {
      if (seen) {
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return fail(path, errno);
        }
        if (auto ok = seen(path, st.st_mode); !ok) return ok;
      }
      if (::unlinkat(folder, name.c_str(), 0) == 0) {
        if (removed) removed(path);
        continue;
      }
      const int err = errno;
      if (err == ENOENT) continue;
      if (err != EISDIR && err != EPERM) return fail(path, err);
    }
    const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return fail(path, errno);
    Fd held(sub);
    if (auto ok = remove_contents(held.get(), path, depth + 1, pass, removed, seen); !ok) {
      return ok;
    }
    if (pass == Pass::Check) continue;
    held = Fd();
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) {
      if (removed) removed(path);
    } else if (errno != ENOENT) {
      return fail(path, errno);
    }
  }
  return {};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

}  // namespace

struct RootDir::ChildOf {
  RootDir parent;
  std::string name;
};

Result<RootDir> RootDir::open(const fs::path& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(std::move(ok.error()));
  auto fd = open_file(path, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(OpError::fs(path, std::move(fd.error())));
  return RootDir(path, std::move(*fd));
}

Result<RootDir> RootDir::open_folder(const fs::path& path) const {
  auto fd = open_in(*this, path, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::optional<std::string> rel = relative_inside(*this, path);
  fs::path name = !rel ? path : names_the_folder(*rel) ? path_ : path_ / *rel;
  return RootDir(std::move(name), std::move(*fd));
}

Result<RootDir> RootDir::open_child_folder(std::string_view name, Missing missing) const {
  const std::string entry(name);
  const fs::path shown = path_ / entry;
  // A folder made or removed by another process meanwhile makes one more try worth it.
  constexpr int kMaxTries = 4;
  for (int tries = 0;; ++tries) {
    // O_PATH with O_NOFOLLOW opens a link itself; what was opened is then looked at, so that an
    // entry flipped between a link and a folder meanwhile is named for what the open met.
    int fd;
    do {
      fd = ::openat(this->fd(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      Fd opened(fd);
      struct stat st {};
      if (::fstat(opened.get(), &st) != 0) return std::unexpected(OpError::fs_errno(shown, errno));
      if (S_ISDIR(st.st_mode)) {
        RootDir child(shown, std::move(opened));
        child.child_of_ = std::make_shared<const ChildOf>(ChildOf{*this, entry});
        return child;
      }
      return std::unexpected(OpError::fs_errno(shown, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
    }
    if (errno == ENOENT && missing == Missing::Create && tries < kMaxTries) {
      if (::mkdirat(this->fd(), entry.c_str(), 0777) == 0 || errno == EEXIST) continue;
    }
    return std::unexpected(OpError::fs_errno(shown, errno));
  }
}

const RootDir* RootDir::parent() const { return child_of_ ? &child_of_->parent : nullptr; }

bool RootDir::at_its_name() const {
  if (!child_of_) return true;
  struct stat named {};
  if (::fstatat(child_of_->parent.fd(), child_of_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return false;
  }
  return S_ISDIR(named.st_mode) && FileId::of_fd(fd()) == FileId::of(named);
}

Status RootDir::take_place_of(const RootDir& other) const {
  if (!valid() || !other.valid()) return fail(path_, EBADF);
  if (other.fd() == fd()) return {};
  int done;
  do {
    done = ::dup3(other.fd(), fd(), O_CLOEXEC);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return fail(path_, errno);
  return {};
}

std::optional<std::string> relative_inside(const RootDir& dir, const fs::path& path) {
  std::string rel = relative_to_root(dir.path(), path);
  if (rel.starts_with('/')) return std::nullopt;
  return rel;
}

std::optional<fs::path> named_path_inside(const RootDir& dir, const fs::path& named) {
  std::error_code ec;
  fs::path abs = fs::absolute(named, ec);
  if (ec) return std::nullopt;
  abs = abs.lexically_normal();
  if (!relative_inside(dir, abs)) return std::nullopt;
  return abs;
}

Result<Fd> open_in(const RootDir& dir, const fs::path& path, int flags) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(std::move(ok.error()));
  if (const int err = read_fault(path, flags); err != 0) {
    return std::unexpected(OpError::fs_errno(path, err));
  }
  return open_relative(dir, path, relative_to_root(dir.path(), path), flags);
}

Result<ParentAndName> open_parent(const RootDir& dir, const fs::path& path) {
  if (before_open_parent != nullptr) before_open_parent(path);
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(std::move(ok.error()));
  const std::string rel = relative_to_root(dir.path(), path);
  std::optional<Split> split = split_last(rel);
  if (!split) {
    return std::unexpected(
        OpError::internal(fmt::format("path has no file name: {}", path_text(path))));
  }
  auto parent = open_relative(dir, path, split->parent, O_RDONLY | O_DIRECTORY);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return ParentAndName{std::move(*parent), std::move(split->name)};
}

Result<std::optional<struct stat>> stat_in(const RootDir& dir, const fs::path& path) {
  auto fd = open_in(dir, path, O_PATH);
  if (!fd) {
    if (nothing_there(fd.error())) return std::nullopt;
    return std::unexpected(std::move(fd.error()));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
  return st;
}

Result<std::optional<struct stat>> lstat_in(const RootDir& dir, const fs::path& path) {
  auto at = open_parent(dir, path);
  if (!at) {
    if (nothing_there(at.error())) return std::nullopt;
    return std::unexpected(std::move(at.error()));
  }
  struct stat st{};
  if (::fstatat(at->parent.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(OpError::fs_errno(path, errno));
  }
  return st;
}

bool exists_in(const RootDir& dir, const fs::path& path) {
  auto st = stat_in(dir, path);
  return st && *st;
}

bool is_folder_in(const RootDir& dir, const fs::path& path) {
  auto st = stat_in(dir, path);
  return st && *st && S_ISDIR((*st)->st_mode);
}

bool is_file_in(const RootDir& dir, const fs::path& path) {
  auto st = stat_in(dir, path);
  return st && *st && S_ISREG((*st)->st_mode);
}

bool entry_exists_in(const RootDir& dir, const fs::path& path) {
  auto st = lstat_in(dir, path);
  return st && *st;
}

Status create_folder(const RootDir& dir, const fs::path& path) {
  auto at = open_parent(dir, path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (::mkdirat(at->parent.get(), at->name.c_str(), 0777) != 0) return fail(path, errno);
  return {};
}

namespace {

// create_folders, or with `make` false the refusal it would meet, without making anything: what
// exists of the path is looked at as it would be, and the first missing name ends the look, since
// the rest would be made.
Status walk_folders(const RootDir& dir, const fs::path& path, bool make) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  const std::string rel = relative_to_root(dir.path(), path);
  if (rel.starts_with('/')) {
    // Only a path that names the folder in another spelling, or goes through a link with an
    // absolute target, gets here; what exists of it is resolved as an open would.
    if (is_folder_in(dir, path)) return {};
    return std::unexpected(escapes_root(path));
  }
  // From the deepest folder that is there, each missing name is made inside the one above it.
  std::vector<std::string> names;
  std::string_view left = rel;
  while (!left.empty()) {
    const std::size_t slash = left.find('/');
    std::string_view name = left.substr(0, slash);
    left = slash == std::string_view::npos ? std::string_view() : left.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    names.emplace_back(name);
  }
  std::string walked;
  for (const std::string& name : names) {
    if (!walked.empty()) walked += '/';
    walked += name;
    if (name == "..") continue;
    auto at = open_parent(dir, walked);
    if (!at) {
      if (at.error().cause() == nullptr) return std::unexpected(std::move(at.error()));
      return std::unexpected(OpError::fs(path, *at.error().cause()));
    }
    if (!make) {
      struct stat entry{};
      if (::fstatat(at->parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return {};
    } else if (::mkdirat(at->parent.get(), name.c_str(), 0777) == 0) {
      continue;
    } else if (const int err = errno; err != EEXIST) {
      return fail(path, err);
    }
    // What is there must be a folder, or lead to one inside.
    auto st = stat_in(dir, walked);
    if (!st) return std::unexpected(std::move(st.error()));
    if (!*st) return std::unexpected(escapes_root(path));
    if (!S_ISDIR((*st)->st_mode)) return fail(path, ENOTDIR);
  }
  return {};
}

}  // namespace

Status create_folders(const RootDir& dir, const fs::path& path) {
  return walk_folders(dir, path, true);
}

Status can_create_folders(const RootDir& dir, const fs::path& path) {
  return walk_folders(dir, path, false);
}

Status rename_in(const RootDir& dir, const fs::path& from, const fs::path& to, Replace replace) {
  auto src = open_parent(dir, from);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = open_parent(dir, to);
  if (!dst) return std::unexpected(std::move(dst.error()));
  const unsigned flags = replace == Replace::No ? RENAME_NOREPLACE : 0;
  if (::renameat2(src->parent.get(), src->name.c_str(), dst->parent.get(), dst->name.c_str(),
                  flags) != 0) {
    return fail(from, errno);
  }
  return {};
}

Status remove_file_in(const RootDir& dir, const fs::path& path) {
  auto at = open_parent(dir, path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (::unlinkat(at->parent.get(), at->name.c_str(), 0) != 0) return fail(path, errno);
  return {};
}

Status remove_folder_in(const RootDir& dir, const fs::path& path) {
  auto at = open_parent(dir, path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (::unlinkat(at->parent.get(), at->name.c_str(), AT_REMOVEDIR) != 0) return fail(path, errno);
  return {};
}

Status remove_tree_in(const RootDir& dir, const fs::path& path) {
  auto at = open_parent(dir, path);
  if (!at) return std::unexpected(std::move(at.error()));
  const int parent = at->parent.get();
  const char* name = at->name.c_str();
  if (::unlinkat(parent, name, 0) == 0) return {};
  const int err = errno;
  if (err != EISDIR && err != EPERM) return fail(path, err);
  const int sub = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return fail(path, errno);
  Fd held(sub);
  if (auto ok = remove_contents(held.get(), path, 1, Pass::Remove, {}, {}); !ok) return ok;
  held = Fd();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return fail(path, errno);
  return {};
}

Status can_remove_tree_in(const RootDir& dir, const fs::path& path, const EntrySeen& seen) {
  auto at = open_parent(dir, path);
  if (!at) return std::unexpected(std::move(at.error()));
  const int parent = at->parent.get();
  if (auto ok = may_remove_in(parent, path.parent_path()); !ok) return ok;
  auto mode = removable_entry(parent, at->name, path);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (!*mode) return fail(path, ENOENT);
  if (!S_ISDIR(**mode)) return {};
  const int sub =
      ::openat(parent, at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return fail(path, errno);
  const Fd held(sub);
  return remove_contents(held.get(), path, 1, Pass::Check, {}, seen);
}

Status empty_folder(const RootDir& folder, const RemovedEntry& removed, const EntrySeen& seen) {
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(folder.path(), errno);
  const Fd held(fd);
  return remove_contents(held.get(), folder.path(), 1, Pass::Remove, removed, seen);
}

namespace {

// The entries of the folder at `path` beneath `dir`, open at `fd`, which stays open; `rel` is the
// path relative to `dir`, when it lies below it by name. See list_folder.
Result<std::vector<FolderEntry>> list_entries(const RootDir& dir, const fs::path& path,
                                              const std::optional<std::string>& rel, int fd,
                                              Metadata metadata) {
  FolderReader listing(fd);
  std::vector<FolderEntry> out;
  while (const dirent64* de = listing.next()) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry e;
    e.name = std::string(name);
    struct stat st{};
    bool have_st = false;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN || (metadata == Metadata::Yes && type != DT_LNK) ||
        (metadata == Metadata::Folders && type == DT_DIR)) {
      // Gone meanwhile: nothing to list.
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_st = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      e.link = true;
      have_st = false;
      // What a link leads to is resolved beneath the folder the listing is bound by, from there,
      // never from the listed folder's descriptor: a relative target may climb out of it.
      const fs::path entry = path / e.name;
      Result<Fd> target =
          rel ? open_relative(dir, entry, names_the_folder(*rel) ? e.name : *rel + "/" + e.name,
                              O_PATH)
              : open_in(dir, entry, O_PATH);
      if (!target) {
        // Leading out: left out. Dangling or looping: listed as leading nowhere.
        if (target.error().cause() == nullptr || target.error().cause()->code == 0) continue;
        out.push_back(std::move(e));
        continue;
      }
      if (::fstat(target->get(), &st) != 0) continue;
      have_st = true;
    }
    if (have_st) {
      e.kind = kind_of(st.st_mode);
      e.st = st;
    } else {
      e.kind = type == DT_REG ? EntryKind::File : type == DT_DIR ? EntryKind::Folder : EntryKind::Other;
    }
    out.push_back(std::move(e));
  }
  if (listing.read_error() != 0) {
    return std::unexpected(OpError::fs_errno(path, listing.read_error()));
  }
  return out;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const RootDir& dir, const fs::path& path,
                                             Metadata metadata) {
  auto folder = open_in(dir, path, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return list_entries(dir, path, relative_inside(dir, path), folder->get(), metadata);
}

Result<HeldListing> list_held_folder(const RootDir& dir, const fs::path& path,
                                     Metadata metadata) {
  auto folder = open_in(dir, path, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto entries = list_entries(dir, path, relative_inside(dir, path), folder->get(), metadata);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return HeldListing{RootDir(path, std::move(*folder)), std::move(*entries)};
}

}  // namespace corvane::store
