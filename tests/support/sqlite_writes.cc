/*
 * Counts the bytes SQLite writes by registering a VFS in front of the one the program opens its
 * index through. When SQLite opens a file, x_open picks a tally by the open flags and opens the
 * real file in the memory right behind its own CountingFile. From then on x_write adds each
 * write's size to that tally, and the other calls are only passed on. The tallies belong to the
 * SqliteWriteCounter, reached at open through g_writes, and open files keep raw pointers into it,
 * so they must be closed before it is destroyed.
 */
#include "support/sqlite_writes.h"

#include <cstdlib>
#include <new>

#include "index/held_folder_vfs.h"
#include "index/sqlite.h"

namespace corvane::testing {
namespace {

// Points into the living counter, and is null when there is none, which is also how a second
// counter is noticed.
SqliteWrites* g_writes = nullptr;

// A file of the counting file system: the default file system's own file follows it.
struct CountingFile {
  // Must stay the first member: SQLite knows the file only as a sqlite3_file*, and counting()
  // casts that pointer back to the whole struct.
  sqlite3_file base;
  std::uint64_t* bytes;  // where this file's writes are added; none for other files

  // The real file starts at the first byte after this struct, in the room that szOsFile reserves
  // for both. With two 8-byte pointers here, that is 16 bytes into the block SQLite allocated.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// Right only for files opened by x_open, the one place that lays out a CountingFile.
CountingFile* counting(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return counting(f)->real(); }
const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

int x_close(sqlite3_file* f) { return methods(f)->xClose(real(f)); }
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return methods(f)->xRead(real(f), p, n, at);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  // Added before the write and whatever its result, so a failed write counts in full. Bytes
  // written twice count twice: two writes of 4096 bytes at offset 0 add 8192, though the file
  // grows by one page.
  if (counting(f)->bytes != nullptr) *counting(f)->bytes += static_cast<std::uint64_t>(n);
  return methods(f)->xWrite(real(f), p, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return methods(f)->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) { return methods(f)->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return methods(f)->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int lock) { return methods(f)->xLock(real(f), lock); }
int x_unlock(sqlite3_file* f, int lock) { return methods(f)->xUnlock(real(f), lock); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return methods(f)->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return methods(f)->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(real(f)); }
// The WAL index is changed through the memory mapped here, not through xWrite, so it appears in no
// tally.
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return methods(f)->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return methods(f)->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return methods(f)->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return methods(f)->xUnfetch(real(f), at, p);
}

// The values go by position and must keep the order of SQLite's struct. Version 3 tells SQLite
// that the table reaches as far as xFetch and xUnfetch; the shared memory calls, which WAL needs,
// came with version 2.
const sqlite3_io_methods kMethods = {
    3,           x_close,   x_read,     x_write,          x_truncate,     x_sync,
    x_file_size, x_lock,    x_unlock,   x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap,    x_fetch,
    x_unfetch,
};

// The kinds of file added up as temporary. The main rollback journal is not among them, nor is it
// WAL or database, so its writes are passed on uncounted.
constexpr int kTemporary = SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TEMP_DB |
                           SQLITE_OPEN_TRANSIENT_DB;

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  CountingFile* f = counting(file);
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open. It stays null
  // until the real file has methods to close it with.
  f->base.pMethods = nullptr;
  f->bytes = nullptr;
  // The tally is chosen once, at open, and kept for the file's life; reset() zeroes the same
  // object, so files already open go on counting into it.
  if (g_writes != nullptr) {
    if ((flags & kTemporary) != 0) f->bytes = &g_writes->temporary;
    if ((flags & SQLITE_OPEN_WAL) != 0) f->bytes = &g_writes->wal;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) f->bytes = &g_writes->database;
  }
  const int rc = real_vfs->xOpen(real_vfs, name, f->real(), flags, out_flags);
  // The default file system's methods are of the third version, which these pass on.
  if (f->real()->pMethods != nullptr) f->base.pMethods = &kMethods;
  // If a failed open still left methods on the real file, SQLite closes ours, and x_close takes
  // that on to the real one.
  return rc;
}

// The default file system's calls that take the file system itself, with the default one.
int x_delete(sqlite3_vfs* vfs, const char* name, int sync) {
  // The wrapped VFS is handed itself, not `vfs`, because a VFS may look up its own state, such as
  // pAppData, in that argument.
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xDelete(r, name, sync);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xAccess(r, name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xFullPathname(r, name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xDlOpen(r, name);
}
void x_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  r->xDlError(r, n, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* name))(void) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xDlSym(r, handle, name);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  r->xDlClose(r, handle);
}
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xRandomness(r, n, out);
}
int x_sleep(sqlite3_vfs* vfs, int us) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xSleep(r, us);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xCurrentTime(r, out);
}
int x_last_error(sqlite3_vfs* vfs, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xGetLastError(r, n, out);
}
int x_current_time_64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  // Called without looking at the wrapped VFS's iVersion, which must therefore be at least 2, the
  // version that brought this method.
  auto* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xCurrentTimeInt64(r, out);
}

}  // namespace

SqliteWriteCounter::SqliteWriteCounter() {
  // A connection opened first lets the library take this program's settings, which it accepts
  // only before it starts, as it would in the program.
  (void)index::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  // A second counter would wrap the first and take over g_writes, so the program stops before
  // anything is registered.
  if (g_writes != nullptr) std::abort();
  // In front of the VFS a project's index is opened through, under its name, and as the default,
  // which that VFS is for every name it does not hold.
  previous_ = sqlite3_vfs_find(nullptr);
  // Both lookups must come before the registration below. After it they would find vfs_ itself,
  // and every call would be passed on to itself without end.
  real_ = sqlite3_vfs_find(index::sqlite::held_folder_vfs());
  vfs_ = sqlite3_vfs{};
  // Version 2 ends at xCurrentTimeInt64. The system call methods of version 3 stay null, and
  // SQLite does not look for them.
  vfs_.iVersion = 2;
  // SQLite allocates this many bytes for each file: ours first, then what the wrapped VFS asks for
  // its own.
  vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = real_->zName;
  vfs_.pAppData = real_;
  vfs_.xOpen = x_open;
  vfs_.xDelete = x_delete;
  vfs_.xAccess = x_access;
  vfs_.xFullPathname = x_full_pathname;
  vfs_.xDlOpen = x_dl_open;
  vfs_.xDlError = x_dl_error;
  vfs_.xDlSym = x_dl_sym;
  vfs_.xDlClose = x_dl_close;
  vfs_.xRandomness = x_randomness;
  vfs_.xSleep = x_sleep;
  vfs_.xCurrentTime = x_current_time;
  vfs_.xGetLastError = x_last_error;
  vfs_.xCurrentTimeInt64 = x_current_time_64;
  // Set before the registration, so that the first file opened through vfs_ already finds its
  // tallies.
  g_writes = &writes_;
  // The 1 makes it the default and puts it at the head of SQLite's list, where a lookup by the
  // shared name meets it before the real one.
  sqlite3_vfs_register(&vfs_, 1);
}

SqliteWriteCounter::~SqliteWriteCounter() {
  // The old default is put back by name of its own pointer, so it does not depend on which VFS is
  // next in the list. vfs_ must then leave the list before its memory goes with this object.
  sqlite3_vfs_register(previous_, 1);
  sqlite3_vfs_unregister(&vfs_);
  g_writes = nullptr;
}

}  // namespace corvane::testing
