#include "index/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "index/index_db.h"
#include "index/indexer.h"
#include "store/root_dir.h"
#include "support/sqlite_full_disk.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

using testing::FullFile;
using testing::TempDir;

// A disk without room (or a used-up quota) is said to be full after SQLite's own text, naming the
// file whose write met it as far as the result code tells. SQLite alone says "disk I/O error" for
// the -shm file it cannot grow, which every command that opens the index meets first.
TEST(SqliteFailure, AFullDiskIsSaidToBeFullNamingTheFile) {
  enum class Step { Open, Write, Checkpoint };
  struct Case {
    const char* name;
    FullFile full;
    int error;
    Step step;
    const char* text;    // SQLite's own
    const char* suffix;  // of the file named, after the database's path
  };
  const Case cases[] = {
      {"the -shm file growing as the index opens", FullFile::Shm, ENOSPC, Step::Open,
       "disk I/O error", "-shm"},
      {"the same over a used-up quota", FullFile::Shm, EDQUOT, Step::Open, "disk I/O error",
       "-shm"},
      {"a write into the log", FullFile::Wal, ENOSPC, Step::Write, "database or disk is full",
       "-wal"},
      {"a checkpoint writing the database", FullFile::Database, ENOSPC, Step::Checkpoint,
       "database or disk is full", ""},
      {"a checkpoint over a used-up quota", FullFile::Database, EDQUOT, Step::Checkpoint,
       "disk I/O error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path task = dir.write("tasks/T-001.md", "---\nid: T-001\n---\n");
    testing::ScopedFullDisk disk;
    auto opened = IndexHandle::open_for_project(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    std::optional<IndexHandle> index(std::move(*opened));
    auto write = [&] {
      auto lock = index->lock();
      if (!lock) return Status(std::unexpected(std::move(lock.error())));
      return upsert_files_meta(lock->conn(), task, "task", {.size = 1}, "hash", true, std::nullopt,
                               "2025-01-02T03:04:05+00:00");
    };
    Status failed;
    switch (c.step) {
      case Step::Open: {
        // The last connection to close removes the -shm file; the next open makes it again.
        index.reset();
        disk.fill(c.full, c.error);
        auto again = IndexHandle::open_for_project(dir.path());
        failed = again ? Status() : Status(std::unexpected(std::move(again.error())));
        break;
      }
      case Step::Write:
        disk.fill(c.full, c.error);
        failed = write();
        break;
      case Step::Checkpoint: {
        ASSERT_TRUE(write().has_value());
        disk.fill(c.full, c.error);
        auto lock = index->lock();
        ASSERT_TRUE(lock.has_value());
        failed = lock->conn().checkpoint("TRUNCATE");
        break;
      }
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              fmt::format("index error: {} (the disk holding {}{} is full)", c.text,
                          (dir / ".corvane" / "index.db").string(), c.suffix));
    disk.clear();
    index.reset();
    // The index works again once there is room.
    EXPECT_TRUE(IndexHandle::open_for_project(dir.path()).has_value());
  }
}

}  // namespace
}  // namespace corvane::index
