#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace corvane::testing {

// A file of a database whose writes can find the disk full.
enum class FullFile : unsigned { Database = 1, Wal = 2, Shm = 4 };

// Makes a file system that passes every call on to the program's own (the held folder's VFS over
// SQLite's "unix" one), but fails the writes to the files `fill` names as "unix" fails them on a
// full disk, for connections opened while it lives, by path or in a held folder; the previous
// default comes back afterwards. Connections opened meanwhile must be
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
  // Writes to every file work again, with no limit of room.
  void clear();

  // From now on the disk holding `dir` has `room` bytes free beyond what the regular files in
  // `dir` take on the disk now (their allocated blocks; a hole punched in a file gives its room
  // back): a write to a database or its log that would make them take more fails as on a full
  // disk (SQLITE_FULL).
  void limit_room(const std::filesystem::path& dir, std::int64_t room);

 private:
  sqlite3_vfs* previous_;
  sqlite3_vfs vfs_;
};

}  // namespace corvane::testing
