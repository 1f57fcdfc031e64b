#pragma once

#include <sqlite3.h>

#include <cerrno>

namespace corvane::testing {

// A file of a database whose writes can find the disk full.
enum class FullFile : unsigned { Database = 1, Wal = 2, Shm = 4 };

// Makes a file system that passes every call on to SQLite's "unix" one, but fails the writes to
// the files `fill` names as "unix" fails them on a full disk, the default for connections opened
// while it lives; the previous default comes back afterwards. Connections opened meanwhile must be
// closed before it goes. One at a time.
class ScopedFullDisk {
 public:
  ScopedFullDisk();
  ~ScopedFullDisk();
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;

  // From now on writes to `file` fail with the system error `error` (ENOSPC; EDQUOT for a used-up
  // quota): a write as SQLITE_FULL for ENOSPC and as SQLITE_IOERR_WRITE for any other error, and
  // the -shm file growing by a region not yet there as SQLITE_IOERR_SHMSIZE.
  void fill(FullFile file, int error = ENOSPC);
  // Writes to every file work again.
  void clear();

 private:
  sqlite3_vfs* previous_;
  sqlite3_vfs vfs_;
};

}  // namespace corvane::testing
