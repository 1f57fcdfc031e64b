#include "index/held_folder_vfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace corvane::index::sqlite {

namespace {

constexpr const char* kVfsName = "corvane-held-folder";

// The unix VFS, which does all the work; set once, before the VFS is registered.
sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs{};

thread_local std::optional<HeldRefusal> t_refused;

// A held name taken apart: the folder's descriptor and the file's name in it, which ends the
// name, so that it is terminated.
struct Held {
  int folder;
  const char* file;
};

std::optional<Held> held(const char* name) {
  if (name == nullptr) return std::nullopt;
  std::string_view rest(name);
  const std::string_view links = descriptor_links();
  if (!rest.starts_with(links) || rest.size() <= links.size() || rest[links.size()] != '/') {
    return std::nullopt;
  }
  rest.remove_prefix(links.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  int folder = -1;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + slash, folder);
  if (ec != std::errc() || end != rest.data() + slash || folder < 0) return std::nullopt;
  const std::string_view file = rest.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return Held{folder, file.data()};
}

// SQLITE_OK when the entry may be opened: a regular file, or nothing (the unix VFS then creates
// the file or fails). Otherwise the refusal is recorded and the open fails as SQLite's own
// refusals do.
int check_entry(int folder, const char* file) {
  struct stat st {};
  if (::fstatat(folder, file, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
    return SQLITE_OK;
  }
  t_refused = HeldRefusal{folder, file, S_ISLNK(st.st_mode)};
  return SQLITE_CANTOPEN;
}

// The shared-memory file beside a database or its log, which the unix VFS opens itself, by the
// database's name with "-shm", when it first reads the log: it is checked with the files that
// bring it along.
std::optional<std::string> shm_of(std::string_view file, int flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return std::string(file) + "-shm";
  if ((flags & SQLITE_OPEN_WAL) != 0 && file.ends_with("-wal")) {
    file.remove_suffix(4);
    return std::string(file) + "-shm";
  }
  return std::nullopt;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (const auto h = held(name)) {
    if (const int rc = check_entry(h->folder, h->file); rc != SQLITE_OK) return rc;
    if (const auto shm = shm_of(h->file, flags)) {
      if (const int rc = check_entry(h->folder, shm->c_str()); rc != SQLITE_OK) return rc;
    }
  }
  return g_unix->xOpen(g_unix, name, file, flags, out_flags);
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const auto h = held(name);
  if (!h) return g_unix->xDelete(g_unix, name, sync_dir);
  if (::unlinkat(h->folder, h->file, 0) != 0) {
    return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  if ((sync_dir & 1) != 0) {
    // As the unix VFS does: a folder that cannot be opened for its sync is no failure.
    const int dir = ::openat(h->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      const int synced = ::fsync(dir);
      ::close(dir);
      if (synced != 0) return SQLITE_IOERR_DIR_FSYNC;
    }
  }
  return SQLITE_OK;
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  const auto h = held(name);
  if (!h) return g_unix->xAccess(g_unix, name, flags, out);
  if (flags == SQLITE_ACCESS_EXISTS) {
    // As the unix VFS counts them: an empty regular file is none. A link or a special file is
    // there, so that the open that follows refuses it by name.
    struct stat st {};
    *out = ::fstatat(h->folder, h->file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (!S_ISREG(st.st_mode) || st.st_size > 0);
  } else {
    *out = ::faccessat(h->folder, h->file, W_OK | R_OK, 0) == 0;
  }
  return SQLITE_OK;
}

// A held name is a full path already; the unix VFS would resolve the descriptor's link in it to
// the folder's path as it stands.
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!held(name)) return g_unix->xFullPathname(g_unix, name, size, out);
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

}  // namespace

std::string_view descriptor_links() {
  if (descriptor_links_for_tests != nullptr) {
    if (const char* links = descriptor_links_for_tests()) return links;
  }
  return "/proc/self/fd";
}

const char* held_folder_vfs() {
  static const bool registered = [] {
    g_unix = sqlite3_vfs_find("unix");
    g_vfs = *g_unix;
    g_vfs.pNext = nullptr;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  }();
  (void)registered;
  return kVfsName;
}

std::string held_file_name(int folder, std::string_view file) {
  return fmt::format("{}/{}/{}", descriptor_links(), folder, file);
}

bool held_names_reach(int folder) {
  const std::string link = fmt::format("{}/{}", descriptor_links(), folder);
  struct stat via {};
  struct stat held_open {};
  return ::stat(link.c_str(), &via) == 0 && ::fstat(folder, &held_open) == 0 &&
         via.st_dev == held_open.st_dev && via.st_ino == held_open.st_ino;
}

std::optional<HeldRefusal> take_held_refusal() { return std::exchange(t_refused, std::nullopt); }

}  // namespace corvane::index::sqlite
