#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace corvane::testing {

// Bytes SQLite writes, by the kind of file, through connections opened while a counter lives.
struct SqliteWrites {
  // Statement journals, sort runs and temporary tables: files SQLite deletes once closed.
  std::uint64_t temporary = 0;
  std::uint64_t wal = 0;
  std::uint64_t database = 0;
};

// Makes a file system that passes every call on to the program's own (the held folder's VFS over
// SQLite's "unix" one), and adds up what is written, for connections opened while it lives, by
// path or in a held folder; the previous default comes back afterwards. Connections opened
// meanwhile must be closed before it goes. One at a time.
class SqliteWriteCounter {
 public:
  SqliteWriteCounter();
  ~SqliteWriteCounter();
  SqliteWriteCounter(const SqliteWriteCounter&) = delete;
  SqliteWriteCounter& operator=(const SqliteWriteCounter&) = delete;

  const SqliteWrites& writes() const { return writes_; }
  void reset() { writes_ = {}; }

 private:
  sqlite3_vfs* previous_;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  SqliteWrites writes_;
};

}  // namespace corvane::testing
