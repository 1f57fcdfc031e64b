#include "support/sqlite_full_disk.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "index/sqlite.h"

namespace corvane::testing {
namespace {

sqlite3_vfs* g_unix = nullptr;
// The `FullFile` bits of the files that find no room, and the system error they fail with.
std::atomic<unsigned> g_full{0};
std::atomic<int> g_error{ENOSPC};

bool is_full(FullFile file) { return (g_full.load() & static_cast<unsigned>(file)) != 0; }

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

// As "unix" reports a write that finds no room: SQLITE_FULL for ENOSPC, which it takes for a
// full disk, and an I/O error for any other system error, which it leaves in errno.
int x_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  const Methods& m = methods(f);
  if (!is_full(m.file)) return m.real->xWrite(f, data, n, at);
  errno = g_error.load();
  return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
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
  g_unix = sqlite3_vfs_find("unix");
  previous_ = sqlite3_vfs_find(nullptr);
  vfs_ = *g_unix;
  vfs_.pNext = nullptr;
  vfs_.zName = "corvane-test-full-disk";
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

void ScopedFullDisk::clear() { g_full.store(0); }

}  // namespace corvane::testing
