#include "index/recovery/swap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "index/recovery/kept_copies.h"
#include "index/sqlite.h"
#include "index/db_rows.h"
#include "support/temp_dir.h"

namespace corvane::index::recovery {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCopy = "index.db.damaged-20250301T090000Z";

void put(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

class SwapTest : public ::testing::Test {
 protected:
  SwapTest() {
    fs::create_directories(data_path());
    auto opened = store::RootDir::open(data_path());
    EXPECT_TRUE(opened.has_value());
    data_ = std::move(*opened);
  }

  fs::path data_path() const { return dir_.path() / ".corvane"; }
  fs::path at(std::string_view name) const { return data_path() / name; }

  // A database at `name` holding one row that says `what`.
  void make_database(std::string_view name, std::string_view what) {
    auto conn = sqlite::Connection::open(at(name).native(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    testing::db_exec(*conn, fmt::format("PRAGMA journal_mode = WAL; CREATE TABLE t (what); "
                                        "INSERT INTO t VALUES ('{}')",
                                        what));
  }

  // What the database at `name` says; empty when it cannot be read.
  std::string says(std::string_view name) {
    auto conn = sqlite::Connection::open(at(name).native(), SQLITE_OPEN_READWRITE);
    if (!conn) return {};
    auto stmt = conn->prepare("SELECT what FROM t");
    if (!stmt || !stmt->step().value_or(false)) return {};
    return std::string(stmt->column_text(0));
  }

  // The names in the folder, with their sizes.
  std::map<std::string, std::uintmax_t> listing() const {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::directory_iterator(data_path())) {
      out[e.path().filename().native()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return out;
  }

  std::string record_of(std::string_view fresh, std::string_view old) {
    struct stat f {};
    struct stat o {};
    EXPECT_EQ(::stat(at(fresh).c_str(), &f), 0);
    EXPECT_EQ(::stat(at(old).c_str(), &o), 0);
    return fmt::format("fresh {} {}\nold {} {}\nkept {}\n", f.st_dev, f.st_ino, o.st_dev, o.st_ino,
                       kCopy);
  }

  Status settle_now() {
    told_.clear();
    return settle(data_, told_);
  }

  testing::TempDir dir_;
  store::RootDir data_;
  std::vector<std::string> told_;
};

// A swap killed before each of its steps leaves what the next taker of the lock settles: the live
// name holds the old file (the fresh one removed) until the old file has left it, and the fresh
// file from then on, the old one kept whole under the copy's name.
TEST_F(SwapTest, AnInterruptedSwapIsUndoneBeforeTheLiveFileLeavesAndFinishedAfter) {
  struct Case {
    const char* name;
    // Renames done before the kill, in order.
    std::vector<std::pair<std::string, std::string>> done;
    bool recorded;
    const char* live_says;
  };
  const std::string copy = kCopy;
  const Case cases[] = {
      {"before the record", {}, false, "old"},
      {"recorded", {}, true, "old"},
      {"the live file kept", {{"index.db", copy}}, true, "fresh"},
      {"its log kept", {{"index.db", copy}, {"index.db-wal", copy + "-wal"}}, true, "fresh"},
      {"the fresh file in place",
       {{"index.db", copy},
        {"index.db-wal", copy + "-wal"},
        {"index.db-shm", copy + "-shm"},
        {"index.db.fresh", "index.db"}},
       true,
       "fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_path());
    fs::create_directories(data_path());
    auto opened = store::RootDir::open(data_path());
    ASSERT_TRUE(opened.has_value());
    data_ = std::move(*opened);
    make_database("index.db", "old");
    make_database("index.db.fresh", "fresh");
    // The old file's log holds a write that is not in the file yet.
    auto holder = sqlite::Connection::open(at("index.db").native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder.has_value());
    testing::db_exec(*holder, "PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES ('later')");
    ASSERT_GT(fs::file_size(at("index.db-wal")), 0U);
    if (c.recorded) put(at("index.db.swap"), record_of("index.db.fresh", "index.db"));
    for (const auto& [from, to] : c.done) fs::rename(at(from), at(to));

    ASSERT_TRUE(settle_now().has_value());
    EXPECT_EQ(says("index.db"), c.live_says);
    const auto names = listing();
    EXPECT_EQ(names.count("index.db.swap"), 0U);
    EXPECT_EQ(names.count("index.db.fresh"), 0U);
    if (std::string_view(c.live_says) == "fresh") {
      // The copy is the old file with its own log: both rows.
      auto conn = sqlite::Connection::open(at(kCopy).native(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(testing::db_value(*conn, "SELECT count(*) FROM t"), "2");
      // Only what settling did is told.
      EXPECT_EQ(told_.size(), c.done.size() < 4 ? 1U : 0U);
    } else {
      EXPECT_EQ(names.count(kCopy), 0U);
    }
  }
}

// A record the program did not write (planted, cut short, naming another file) settles nothing
// but itself and a fresh file, and never touches the live file or a copy.
TEST_F(SwapTest, ARecordNotAsWrittenRemovesOnlyItselfAndTheFreshFile) {
  const char* const records[] = {"", "fresh 1 2\nold 3 4\nkept index.db\n",
                                 "fresh 1 2\nold 3 4\nkept ../../elsewhere\n", "fresh x\n"};
  for (const char* text : records) {
    SCOPED_TRACE(text);
    for (const auto& e : fs::directory_iterator(data_path())) fs::remove(e.path());
    make_database("index.db", "live");
    put(at(kCopy), "a copy");
    make_database("index.db.fresh", "fresh");
    put(at("index.db.swap"), text);
    ASSERT_TRUE(settle_now().has_value());
    EXPECT_EQ(says("index.db"), "live");
    EXPECT_EQ(testing::read_file(at(kCopy)), "a copy");
    EXPECT_FALSE(fs::exists(at("index.db.swap")));
    EXPECT_FALSE(fs::exists(at("index.db.fresh")));
  }
}

// What an earlier release's interrupted swap left: a copy's name that is a second name of the live
// file (its log taken to the copy's name), and a live file renamed aside beside a finished fresh
// file. Both are settled to one live file with its own log.
TEST_F(SwapTest, WhatAnEarlierReleasesInterruptedSwapLeftIsSettled) {
  make_database("index.db", "live");
  {
    auto holder = sqlite::Connection::open(at("index.db").native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder.has_value());
    testing::db_exec(*holder, "PRAGMA wal_autocheckpoint = 0; UPDATE t SET what = 'in the log'");
    ASSERT_EQ(::link(at("index.db").c_str(), at(kCopy).c_str()), 0);
    fs::rename(at("index.db-wal"), at(std::string(kCopy) + "-wal"));
    fs::rename(at("index.db-shm"), at(std::string(kCopy) + "-shm"));
    // The holder is gone without a checkpoint, as a killed process is.
    sqlite3_db_config(holder->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ASSERT_TRUE(settle_now().has_value());
  EXPECT_FALSE(fs::exists(at(kCopy)));
  EXPECT_EQ(says("index.db"), "in the log");
  EXPECT_EQ(told_.size(), 1U);

  // Renamed aside with its log and map, the fresh file finished beside it.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    if (fs::exists(at(std::string("index.db") + suffix))) {
      fs::rename(at(std::string("index.db") + suffix), at(std::string(kCopy) + suffix));
    }
  }
  make_database("index.db.fresh", "fresh");
  ASSERT_TRUE(settle_now().has_value());
  EXPECT_EQ(says("index.db"), "fresh");
  EXPECT_EQ(says(kCopy), "in the log");
}

// The copies the program keeps are counted by its record: a copy whose history was all carried
// goes once three newer recorded copies are there; never the newest, never a copy the record
// does not mark so (one holding history found nowhere else, or recorded by an earlier release),
// never a file it did not record (whatever its name), never one that changed.
TEST_F(SwapTest, OnlyRecordedCopiesAreCountedAndRemoved) {
  const auto file = [&](const std::string& name) {
    put(at(name), name);
    struct stat st {};
    EXPECT_EQ(::stat(at(name).c_str(), &st), 0);
    return KeptCopy{name, st.st_dev, st.st_ino, true};
  };
  const auto keep = [&](const std::string& name) {
    ASSERT_TRUE(record_copy(data_, file(name)).has_value());
  };
  put(at("index.db.damaged-20991231T235959Z"), "planted");
  // The oldest, as an earlier release recorded every copy, and one holding history found
  // nowhere else.
  const KeptCopy earlier = file("index.db.damaged-20250301T085800Z");
  put(at("index.db.copies"), fmt::format("{} {} {}\n", earlier.dev, earlier.ino, earlier.name));
  KeptCopy not_carried = file("index.db.damaged-20250301T085900Z");
  not_carried.carried = false;
  ASSERT_TRUE(record_copy(data_, not_carried).has_value());
  keep("index.db.damaged-20250301T090300Z");
  keep("index.db.damaged-20250301T090100Z");
  keep("index.db.damaged-20250301T090200Z");
  EXPECT_TRUE(remove_older_copies(data_).empty());
  // A recorded copy replaced by another file is no longer the program's.
  put(at("another"), "another");
  fs::rename(at("another"), at("index.db.damaged-20250301T090100Z"));
  keep("index.db.damaged-20250301T090400Z");
  EXPECT_TRUE(remove_older_copies(data_).empty());
  keep("index.db.damaged-20250301T090000Z");
  EXPECT_EQ(remove_older_copies(data_),
            std::vector<std::string>{"index.db.damaged-20250301T090300Z"});
  for (const char* name : {"index.db.damaged-20991231T235959Z", "index.db.damaged-20250301T085800Z",
                           "index.db.damaged-20250301T085900Z", "index.db.damaged-20250301T090100Z",
                           "index.db.damaged-20250301T090200Z", "index.db.damaged-20250301T090400Z",
                           "index.db.damaged-20250301T090000Z"}) {
    EXPECT_TRUE(fs::exists(at(name))) << name;
  }
  EXPECT_EQ(recorded_copies(data_).size(), 5U);
}

}  // namespace
}  // namespace corvane::index::recovery
