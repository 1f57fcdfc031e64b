#include "index/held_folder_vfs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "db_rows.h"
#include "index/sqlite.h"
#include "store/root_dir.h"
#include "support/index_faults.h"
#include "support/store_faults.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

Result<sqlite::Connection> open_held(const store::RootDir& folder, std::string_view name) {
  return sqlite::Connection::open_in(folder, name, kFlags);
}

// A connection by path, as another program would open the file.
sqlite::Connection by_path(const fs::path& file) {
  auto conn = sqlite::Connection::open(file.string(), kFlags);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// A database in WAL mode with one row, in `folder`; its -wal and -shm go when it closes.
void make_database(const store::RootDir& folder) {
  auto conn = open_held(folder, "index.db");
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  auto made = conn->execute_batch(
      "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
}

// Opens the database and reads and writes it: every file SQLite keeps beside it is opened.
Status use(const store::RootDir& folder) {
  auto conn = open_held(folder, "index.db");
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->execute_batch("SELECT count(*) FROM t; INSERT INTO t VALUES (2)");
}

// The folder's path, once the connection has it open, is made to lead to another folder: the
// database, its log and its shared memory, created after that, are still those of the folder it
// opened, and the other folder is never touched. The unix VFS alone would open the log by the
// path it made of the folder's name when the database opened.
TEST(HeldFolderVfs, FilesAreReachedThroughTheHeldFolderWhateverItsPathLeadsToLater) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "other");
  {
    auto theirs = by_path(dir / "other/index.db");
    testing::db_exec(theirs, "CREATE TABLE theirs (x)");
  }
  const std::string other = testing::listing(dir / "other");
  const store::RootDir folder = store::RootDir::open(dir / "data").value();
  {
    auto conn = open_held(folder, "index.db");
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    fs::rename(dir / "data", dir / "moved");
    fs::create_directory_symlink(dir / "other", dir / "data");
    auto made = conn->execute_batch(
        "PRAGMA journal_mode = WAL; CREATE TABLE mine (x); INSERT INTO mine VALUES (1)");
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    // A second connection, while the first holds the log open, shares its log and memory.
    auto second = open_held(folder, "index.db");
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(testing::db_value(*second, "SELECT count(*) FROM mine"), "1");
    EXPECT_TRUE(fs::exists(dir / "moved/index.db-wal"));
    EXPECT_TRUE(fs::exists(dir / "moved/index.db-shm"));
  }

  EXPECT_EQ(testing::listing(dir / "other"), other);
  auto moved = by_path(dir / "moved/index.db");
  EXPECT_EQ(testing::db_value(moved, "SELECT count(*) FROM mine"), "1");
}

// What SQLite opens by name beside a database is refused when it is a link or anything but a
// regular file, whenever SQLite comes to open it, with the entry named: a link is never followed
// (nothing where it leads is made or changed) and a FIFO never opened (it would hang the open or
// the first read).
TEST(HeldFolderVfs, ALinkOrSpecialFileInPlaceOfAFileSqliteOpensIsRefusedByName) {
  enum class Entry { LinkToAFile, DanglingLink, Fifo, Folder };
  struct Case {
    const char* name;
    Entry entry;
  };
  const Case cases[] = {
      {"index.db", Entry::LinkToAFile},
      {"index.db", Entry::DanglingLink},
      {"index.db", Entry::Fifo},
      {"index.db-wal", Entry::LinkToAFile},
      {"index.db-wal", Entry::DanglingLink},
      {"index.db-wal", Entry::Fifo},
      {"index.db-shm", Entry::LinkToAFile},
      {"index.db-shm", Entry::DanglingLink},
      {"index.db-shm", Entry::Fifo},
      {"index.db-journal", Entry::LinkToAFile},
      {"index.db-journal", Entry::Fifo},
      {"index.db-journal", Entry::Folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, static_cast<int>(c.entry)));
    TempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "outside");
    {
      // A database where a link leads is the worst case: SQLite would use it as this one.
      auto there = by_path(dir / "outside/target");
      testing::db_exec(there, "CREATE TABLE t (x)");
    }
    const store::RootDir folder = store::RootDir::open(dir / "data").value();
    make_database(folder);
    const fs::path at = dir / "data" / c.name;
    fs::remove(at);
    switch (c.entry) {
      case Entry::LinkToAFile:
        fs::create_symlink(dir / "outside/target", at);
        break;
      case Entry::DanglingLink:
        fs::create_symlink(dir / "outside/new", at);
        break;
      case Entry::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Entry::Folder:
        fs::create_directory(at);
        break;
    }
    const std::string outside = testing::listing(dir / "outside");
    const bool link = c.entry == Entry::LinkToAFile || c.entry == Entry::DanglingLink;
    auto used = use(folder);
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().to_string(),
              fmt::format("filesystem error at {}: {}; remove it", at.string(),
                          link ? "is a symbolic link" : "is not a regular file"));
    EXPECT_EQ(testing::listing(dir / "outside"), outside);
    // Nothing of the refusal stays behind for another connection's failure.
    EXPECT_FALSE(sqlite::take_held_refusal().has_value());
  }
}

// A log whose frames were written for another file is never read with the database at its name:
// SQLite would apply them. The record beside the log names the file each run of the log was
// written for. A copy of the log put in its place holds the same run, which SQLite reads as the
// log of the file at the name: it is read.
TEST(HeldFolderVfs, ALogWrittenForAnotherFileIsRefusedWithTheDatabase) {
  enum class Done { AnotherDatabaseRenamedOver, ACopyOfTheLogPutInPlace };
  for (Done done : {Done::AnotherDatabaseRenamedOver, Done::ACopyOfTheLogPutInPlace}) {
    SCOPED_TRACE(static_cast<int>(done));
    TempDir dir;
    fs::create_directories(dir / "data");
    const store::RootDir folder = store::RootDir::open(dir / "data").value();
    make_database(folder);
    {
      auto other = by_path(dir / "data/other.db");
      testing::db_exec(other, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
    }
    // A connection keeps the log open, with frames not folded into the file.
    auto writer = open_held(folder, "index.db");
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    testing::db_exec(*writer, "INSERT INTO t VALUES (2)");
    if (done == Done::AnotherDatabaseRenamedOver) {
      fs::rename(dir / "data/other.db", dir / "data/index.db");
    } else {
      fs::copy_file(dir / "data/index.db-wal", dir / "data/copy");
      fs::rename(dir / "data/copy", dir / "data/index.db-wal");
    }
    auto reader = open_held(folder, "index.db");
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto read = reader->execute_batch("SELECT count(*) FROM sqlite_master");
    if (done == Done::ACopyOfTheLogPutInPlace) {
      EXPECT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_FALSE(sqlite::take_refused_log().has_value());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().sqlite_code(), SQLITE_CANTOPEN_DIRTYWAL);
    EXPECT_TRUE(read.error().message().starts_with(
        (dir / "data/index.db-wal").string() + " holds frames written for another file than"))
        << read.error().message();
    const auto refused = sqlite::take_refused_log();
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->other_database.has_value());
  }
}

// Where the names cannot lead through the folder's descriptor (no /proc), nothing is opened by
// path instead: that would reach whatever the folder's path leads to when SQLite opens each file.
TEST(HeldFolderVfs, WithoutDescriptorLinksNothingIsOpened) {
  TempDir dir;
  const store::RootDir folder = store::RootDir::open(dir.path()).value();
  testing::ScopedNoDescriptorLinks no_proc;
  auto conn = open_held(folder, "index.db");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().to_string(),
            fmt::format("filesystem error at {}: {} does not lead to the open folder (is /proc "
                        "mounted?); Corvane opens the index's files through it",
                        dir.path().string(), sqlite::descriptor_links()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace corvane::index
