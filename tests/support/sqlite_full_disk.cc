#include "support/sqlite_full_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "index/held_folder_vfs.h"
#include "index/sqlite.h"

namespace corvane::testing {
namespace {

sqlite3_vfs* g_unix = nullptr;
// The `FullFile` bits of the files that find no room, and the system error they fail with.
std::atomic<unsigned> g_full{0};
std::atomic<int> g_error{ENOSPC};

bool is_full(FullFile file) { return (g_full.load() & static_cast<unsigned>(file)) != 0; }

// The room `limit_room` gives: its folder, what the files there took then, and the room beyond.
struct Room {
  std::mutex mu;
  std::filesystem::path dir;  // empty: no limit
  std::int64_t base = 0;
  std::int64_t room = 0;
};

Room& room() {
  static Room r;
  return r;
}

// What the regular files of `dir` take on the disk.
std::int64_t taken(const std::filesystem::path& dir) {
  std::int64_t total = 0;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  while (const dirent* de = ::readdir(listing)) {
    struct stat st {};
    if (::fstatat(::dirfd(listing), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      total += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
  }
  ::closedir(listing);
  return total;
}

// The methods a file of "unix" gets instead of its own: its own with the writes checked first.
// A file's `pMethods` points at `io`, which leads back to the file's own methods.
struct Methods {
  sqlite3_io_methods io;
  const sqlite3_io_methods* real;
  FullFile file;
};

// Every set of methods handed out, kept while the program runs: a file may outlive its scope.
std::vector<std::unique_ptr<Methods>>& all_methods() {
  static std::vector<std::unique_ptr<Methods>> methods;
  return methods;
}

const Methods& methods(sqlite3_file* f) { return *reinterpret_cast<const Methods*>(f->pMethods); }

// Whether a write of `n` bytes at `at` would make the files of the `limit_room` folder take more
// than its room.
bool out_of_room(sqlite3_file* f, const Methods& m, int n, sqlite3_int64 at) {
  Room& r = room();
  const std::lock_guard<std::mutex> hold(r.mu);
  if (r.dir.empty()) return false;
  sqlite3_int64 size = 0;
  if (m.real->xFileSize(f, &size) != SQLITE_OK) size = at;
  const std::int64_t growth = std::max<std::int64_t>(0, at + n - size);
  return taken(r.dir) + growth - r.base > r.room;
}

// As "unix" reports a write that finds no room: SQLITE_FULL for ENOSPC, which it takes for a
// full disk, and an I/O error for any other system error, which it leaves in errno.
int x_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  const Methods& m = methods(f);
  int error = is_full(m.file) ? g_error.load() : 0;
  if (error == 0 && out_of_room(f, m, n, at)) error = ENOSPC;
  if (error == 0) return m.real->xWrite(f, data, n, at);
  errno = error;
  return error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

// "unix" grows the -shm file by writing into each new page of a region; a region already there
// needs no room.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const Methods& m = methods(f);
  if (!is_full(FullFile::Shm) || extend == 0) return m.real->xShmMap(f, region, size, extend, out);
  const int rc = m.real->xShmMap(f, region, size, 0, out);
  if (rc != SQLITE_OK || *out != nullptr) return rc;
  errno = g_error.load();
  return SQLITE_IOERR_SHMSIZE;
}

const sqlite3_io_methods* checked(const sqlite3_io_methods* real, FullFile file) {
  for (const auto& m : all_methods()) {
    if (m->real == real && m->file == file) return &m->io;
  }
  auto m = std::make_unique<Methods>(Methods{*real, real, file});
  m->io.xWrite = x_write;
  if (file == FullFile::Database) m->io.xShmMap = x_shm_map;
  all_methods().push_back(std::move(m));
  return &all_methods().back()->io;
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_unix->xOpen(g_unix, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  // Journals and temporary files are written as they would be.
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0)
    file->pMethods = checked(file->pMethods, FullFile::Database);
  if ((flags & SQLITE_OPEN_WAL) != 0) file->pMethods = checked(file->pMethods, FullFile::Wal);
  return rc;
}

}  // namespace

ScopedFullDisk::ScopedFullDisk() {
  // A connection opened first lets the library take this program's settings, which it accepts
  // only before it starts, as it would in the program.
  (void)index::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  if (g_unix != nullptr) std::abort();
  // In front of the VFS a project's index is opened through, under its name, and as the default,
  // which that VFS is for every name it does not hold.
  g_unix = sqlite3_vfs_find(index::sqlite::held_folder_vfs());
  previous_ = sqlite3_vfs_find(nullptr);
  vfs_ = *g_unix;
  vfs_.pNext = nullptr;
  vfs_.xOpen = x_open;
  sqlite3_vfs_register(&vfs_, 1);
}

ScopedFullDisk::~ScopedFullDisk() {
  clear();
  sqlite3_vfs_register(previous_, 1);
  sqlite3_vfs_unregister(&vfs_);
  g_unix = nullptr;
}

void ScopedFullDisk::fill(FullFile file, int error) {
  g_error.store(error);
  g_full.fetch_or(static_cast<unsigned>(file));
}

void ScopedFullDisk::clear() {
  g_full.store(0);
  Room& r = room();
  const std::lock_guard<std::mutex> hold(r.mu);
  r.dir.clear();
}

void ScopedFullDisk::limit_room(const std::filesystem::path& dir, std::int64_t bytes) {
  Room& r = room();
  const std::lock_guard<std::mutex> hold(r.mu);
  r.dir = dir;
  r.base = taken(dir);
  r.room = bytes;
}

}  // namespace corvane::testing
