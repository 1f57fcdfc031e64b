#include "index/log_policy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "common/diag.h"
#include "index/db_rows.h"
#include "index/index_db.h"
#include "index/recovery/crafted.h"
#include "index/sqlite.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// How a log stands to the map: the map names frames 1 to `frames`, of which `folded` are in the
// database file already.
TEST(LogFit, ALogIsReadThroughTheMapOnlyWhenItHoldsWhatTheMapNames) {
  wal::MapHeader map;
  map.frames = 10;
  map.folded = 4;
  map.page_size = 4096;
  map.salts = {1, 2, 3, 4, 5, 6, 7, 8};
  const wal::Salts other = {9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* what;
    std::uint32_t map_frames;
    std::uint64_t size;
    std::optional<wal::Salts> salts;
    wal::Fit fit;
  };
  const Case cases[] = {
      {"every frame", 10, wal::log_bytes(10, 4096), map.salts, wal::Fit::Holds},
      {"more than the map names", 10, wal::log_bytes(12, 4096), map.salts, wal::Fit::Holds},
      {"a map that names nothing", 0, 0, std::nullopt, wal::Fit::Holds},
      {"cut past the folded frames", 10, wal::log_bytes(6, 4096), map.salts,
       wal::Fit::CutKeepsUnfolded},
      {"cut to the folded frames", 10, wal::log_bytes(4, 4096), map.salts,
       wal::Fit::CutKeepsUnfolded},
      {"cut below the folded frames", 10, wal::log_bytes(3, 4096), map.salts, wal::Fit::Lacks},
      {"another run, as long", 10, wal::log_bytes(10, 4096), other, wal::Fit::Lacks},
      {"no header at all", 10, 0, std::nullopt, wal::Fit::Lacks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wal::MapHeader named = map;
    named.frames = c.map_frames;
    EXPECT_EQ(wal::fit(named, c.size, c.salts), c.fit);
  }
}

// A fold never waits for a reader of another connection, which holds it back: it says it could
// not fold everything, without calling the busy handler, and folds once the reader is done.
TEST(LogFold, AFoldHeldBackByAReaderNeverWaits) {
  TempDir dir;
  const store::RootDir folder = store::RootDir::open(dir.path()).value();
  auto writer = sqlite::Connection::open_in(
      folder, "index.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  testing::db_exec(*writer, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
  int waits = 0;
  sqlite3_busy_handler(
      writer->raw(),
      [](void* count, int) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &waits);
  auto reader = sqlite::Connection::open((dir / "index.db").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader.has_value());
  testing::db_exec(*reader, "BEGIN; SELECT count(*) FROM t");
  testing::db_exec(*writer, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(wal::has_unfolded(writer->raw()));
  EXPECT_EQ(wal::fold(*writer), false);
  EXPECT_TRUE(wal::has_unfolded(writer->raw()));
  testing::db_exec(*reader, "COMMIT");
  EXPECT_EQ(wal::fold(*writer), true);
  EXPECT_FALSE(wal::has_unfolded(writer->raw()));
  EXPECT_EQ(waits, 0);
}

// A fold that fails is told, never silent: the write of the index file fails under it.
TEST(LogFold, AFoldThatFailsIsTold) {
  TempDir dir;
  auto index = IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  {
    auto lock = index->lock();
    ASSERT_TRUE(lock.has_value());
    testing::db_exec(lock->conn(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  const sqlite3_syscall_ptr pwrite = unix_vfs->xGetSystemCall(unix_vfs, "pwrite64");
  ASSERT_NE(pwrite, nullptr);
  ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, "pwrite64",
                                     reinterpret_cast<sqlite3_syscall_ptr>(
                                         +[](int, const void*, size_t, off_t) -> ssize_t {
                                           errno = EIO;
                                           return -1;
                                         })),
            SQLITE_OK);
  diag::ScopedCapture events;
  index->fold_if_idle();
  unix_vfs->xSetSystemCall(unix_vfs, "pwrite64", pwrite);
  const auto all = events.events();
  EXPECT_TRUE(std::ranges::any_of(all, [](const diag::Event& e) {
    return e.message.starts_with("folding the log into the index file ");
  }));
  // It is folded once the index file can be written again.
  index->fold_if_idle();
  auto lock = index->lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(wal::has_unfolded(lock->conn().raw()));
}

// A log whose record names another file than the one at `index.db` goes beside that file only
// when it is a database: a record may name any file (crafted, or an inode taken again), and a log
// beside `project.lock` would be read by nothing. It goes aside then, and the map with it.
TEST(LogRecord, ALogGoesBesideOnlyTheDatabaseItsRecordNames) {
  for (const bool a_database : {true, false}) {
    SCOPED_TRACE(a_database);
    TempDir dir;
    const store::RootDir folder = store::RootDir::open(dir.path()).value();
    const std::string other = a_database ? "index.db.kept" : "project.lock";
    {
      auto conn = sqlite::Connection::open((dir / other).string(),
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(conn.has_value());
      if (a_database) testing::db_exec(*conn, "CREATE TABLE t (x)");
    }
    if (!a_database) testing::write_bytes(dir / other, "locked");
    testing::write_bytes(dir / "index.db-wal", std::string(4096, 'w'));
    testing::write_bytes(dir / "index.db-shm", std::string(4096, 's'));
    const FileId log = *FileId::at(folder.fd(), "index.db-wal");
    const FileId named = *FileId::at(folder.fd(), other.c_str());
    wal::RefusedLog refused{folder.fd(), "index.db-wal", log, named};
    auto told = wal::mend_refused(folder, refused);
    ASSERT_TRUE(told.has_value()) << told.error().to_string();
    ASSERT_TRUE(told->has_value());
    EXPECT_FALSE(fs::exists(dir / "index.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "index.db-shm"));
    EXPECT_EQ(fs::exists(dir / (other + "-wal")), a_database);
    EXPECT_EQ(told->value().find("set it aside") != std::string::npos, !a_database) << **told;
  }
}

}  // namespace
}  // namespace corvane::index
