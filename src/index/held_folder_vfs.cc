#include "index/held_folder_vfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::index::sqlite {

namespace {

constexpr const char* kVfsName = "corvane-held-folder";

// The unix VFS, which does all the work; set once, before the VFS is registered.
sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs{};

thread_local std::optional<HeldRefusal> t_refused;
thread_local std::optional<wal::RefusedLog> t_refused_log;

// What the VFS keeps of each file it opens, beyond the unix VFS's own record: the descriptor the
// unix VFS got (which it owns) and the file that was; for a log, also its folder, its name there
// (SQLite keeps that text until it closes the file) and the database file it belongs to.
struct Trailer {
  std::uint32_t magic;
  int fd;
  FileId id;
  mode_t mode;
  int folder;
  const char* log_name;
  FileId db;
};
constexpr std::uint32_t kTrailerMagic = 0x636f7276;

// The trailer lies past the unix VFS's own record, at an offset every file of this VFS shares.
std::size_t trailer_offset() {
  return (static_cast<std::size_t>(g_unix->szOsFile) + 7) & ~std::size_t{7};
}

Trailer& trailer(sqlite3_file* file) {
  return *reinterpret_cast<Trailer*>(reinterpret_cast<char*>(file) + trailer_offset());
}

const Trailer* filled(sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr) return nullptr;
  const Trailer& t = trailer(file);
  return t.magic == kTrailerMagic ? &t : nullptr;
}

// The unix VFS opens each file with its "open" system call, which the VFS watches to learn the
// descriptor the file got: SQLite says nothing of it, and the name may lead elsewhere by the time
// it returns.
using OpenCall = int (*)(const char*, int, int);
OpenCall g_open = nullptr;
thread_local const char* t_watched = nullptr;
thread_local int t_watched_fd = -1;

// The map this process opened last for each database file, by the database file's identity: the
// unix VFS opens one map for a database file and shares it among the connections to that file,
// whatever name each of them opened it by. With the descriptor it got, which the unix VFS owns
// (and may have closed since, when no connection uses the map any more).
struct OpenedMap {
  FileId db;
  FileId map;
  int fd = -1;
};
std::mutex g_maps_mu;
std::vector<OpenedMap> g_maps;

int watching_open(const char* path, int flags, int mode) {
  const int fd = g_open(path, flags, mode);
  if (fd < 0) return fd;
  if (t_watched != nullptr && std::strcmp(path, t_watched) == 0) t_watched_fd = fd;
  std::string_view name(path);
  if (name.ends_with(wal::kMapSuffix) && name.starts_with(descriptor_links())) {
    name.remove_suffix(wal::kMapSuffix.size());
    struct stat map {};
    struct stat db {};
    if (::fstat(fd, &map) == 0 && ::stat(std::string(name).c_str(), &db) == 0) {
      const std::lock_guard lock(g_maps_mu);
      auto it = std::ranges::find_if(g_maps, [&](const auto& m) { return m.db.is(db); });
      if (it == g_maps.end()) {
        g_maps.push_back(OpenedMap{FileId::of(db), FileId::of(map), fd});
      } else {
        it->map = FileId::of(map);
        it->fd = fd;
      }
    }
  }
  return fd;
}

std::optional<OpenedMap> opened_map(FileId db) {
  const std::lock_guard lock(g_maps_mu);
  auto it = std::ranges::find_if(g_maps, [&](const auto& m) { return m.db == db; });
  if (it == g_maps.end()) return std::nullopt;
  return *it;
}

// The methods of a log: the unix VFS's, with its writes watched for the first frame of a new run.
const sqlite3_io_methods* g_log_base = nullptr;
sqlite3_io_methods g_log_methods{};

// SQLite writes a log's header, alone, before the first frame of each new run of the log: the
// record beside it then says which database file the log's frames are written for, before any
// is.
int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (offset == 0) {
    const Trailer& t = trailer(file);
    wal::claim_log(t.folder, t.log_name, t.db, t.id, t.mode);
  }
  return g_log_base->xWrite(file, data, amount, offset);
}

// The log's methods, made from the unix VFS's on the first log; nothing should a later log get
// others.
const sqlite3_io_methods* log_methods(const sqlite3_io_methods* base) {
  static std::once_flag made;
  std::call_once(made, [&] {
    g_log_base = base;
    g_log_methods = *base;
    g_log_methods.xWrite = log_write;
  });
  return base == g_log_base ? &g_log_methods : nullptr;
}

// The first region of the map of the database open as `main`, as SQLite maps it: opened (and, by
// the first process, made empty) as SQLite would open it at its next read; nullptr when there is
// none yet, or it cannot be had.
const volatile unsigned char* mapped_region(sqlite3_file* main) {
  if (main == nullptr || main->pMethods == nullptr || main->pMethods->iVersion < 2 ||
      main->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  volatile void* region = nullptr;
  if (main->pMethods->xShmMap(main, 0, wal::kMapRegion, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile unsigned char*>(region);
}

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
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return wal::map_of(file);
  if ((flags & SQLITE_OPEN_WAL) != 0 && file.ends_with(wal::kLogSuffix)) {
    file.remove_suffix(wal::kLogSuffix.size());
    return wal::map_of(file);
  }
  return std::nullopt;
}

// Remembers the file the unix VFS just opened as `file`, by the descriptor it got (or, should it
// have taken one it kept from an earlier connection, by the name), and gives its size then.
std::optional<off_t> fill_trailer(sqlite3_file* file, const Held& h, int fd) {
  struct stat st {};
  if (fd >= 0 ? ::fstat(fd, &st) != 0
              : ::fstatat(h.folder, h.file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  Trailer& t = trailer(file);
  t = Trailer{kTrailerMagic, fd, FileId::of(st), st.st_mode, h.folder, nullptr, FileId{}};
  return st.st_size;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const auto h = held(name);
  if (!h) return g_unix->xOpen(g_unix, name, file, flags, out_flags);
  if (const int rc = check_entry(h->folder, h->file); rc != SQLITE_OK) return rc;
  if (const auto shm = shm_of(h->file, flags)) {
    if (const int rc = check_entry(h->folder, shm->c_str()); rc != SQLITE_OK) return rc;
  }
  t_watched = name;
  t_watched_fd = -1;
  const int rc = g_unix->xOpen(g_unix, name, file, flags, out_flags);
  t_watched = nullptr;
  if (rc != SQLITE_OK || (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) return rc;
  const std::optional<off_t> size = fill_trailer(file, *h, t_watched_fd);
  if ((flags & SQLITE_OPEN_WAL) == 0 || !size) return rc;
  sqlite3_file* main = sqlite3_database_file_object(name);
  const Trailer* db = filled(main);
  if (db == nullptr) return rc;
  Trailer& t = trailer(file);
  t.db = db->id;
  t.log_name = h->file;
  if (auto refused =
          wal::judge_opened_log(h->folder, h->file, db->id, t.fd, mapped_region(main))) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    t_refused_log = std::move(refused);
    return SQLITE_CANTOPEN_DIRTYWAL;
  }
  if (const sqlite3_io_methods* methods = log_methods(file->pMethods)) file->pMethods = methods;
  return rc;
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
    g_vfs.szOsFile = static_cast<int>(trailer_offset() + sizeof(Trailer));
    g_open = reinterpret_cast<OpenCall>(g_unix->xGetSystemCall(g_unix, "open"));
    if (g_open != nullptr) {
      (void)g_unix->xSetSystemCall(g_unix, "open",
                                   reinterpret_cast<sqlite3_syscall_ptr>(watching_open));
    }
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
  return ::stat(link.c_str(), &via) == 0 && FileId::of_fd(folder) == FileId::of(via);
}

std::optional<HeldRefusal> take_held_refusal() { return std::exchange(t_refused, std::nullopt); }

std::optional<wal::RefusedLog> take_refused_log() {
  return std::exchange(t_refused_log, std::nullopt);
}

const std::optional<wal::RefusedLog>& peek_refused_log() { return t_refused_log; }

int map_descriptor(FileId map) {
  int fd = -1;
  {
    const std::lock_guard lock(g_maps_mu);
    auto it = std::ranges::find_if(g_maps, [&](const auto& m) { return m.map == map; });
    if (it == g_maps.end()) return -1;
    fd = it->fd;
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !map.is(st)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR ? fd : -1;
}

std::optional<HeldLog> held_log(sqlite3* db) {
  if (db == nullptr) return std::nullopt;
  sqlite3_file* main = nullptr;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) {
    return std::nullopt;
  }
  // Only a log this VFS opened has its trailer (the journal pointer may be a rollback journal, in
  // memory even, or a log of another VFS).
  if (log == nullptr || log->pMethods != &g_log_methods) return std::nullopt;
  const Trailer* t = filled(log);
  const Trailer* d = filled(main);
  if (t == nullptr || t->log_name == nullptr || d == nullptr) return std::nullopt;
  HeldLog held{t->fd, t->id, d->fd, d->id, t->folder, t->log_name};
  if (const std::optional<OpenedMap> map = opened_map(d->id)) held.map = map->map;
  held.mapped = mapped_region(main);
  return held;
}

}  // namespace corvane::index::sqlite
