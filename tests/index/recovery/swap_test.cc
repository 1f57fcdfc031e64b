#include "index/recovery/swap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "common/diag.h"
#include "index/recovery/data_files.h"
#include "index/recovery/kept_copies.h"
#include "index/sqlite.h"
#include "index/db_rows.h"
#include "support/temp_dir.h"

namespace corvane::index::recovery {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCopy = "index.db.damaged-20250301T090000Z";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

  // A database at `name` whose last row ("later") is only in its log, as a process killed with
  // the log not folded in leaves it.
  void make_database_with_log(std::string_view name) {
    make_database(name, "old");
    auto holder = sqlite::Connection::open(at(name).native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder.has_value());
    testing::db_exec(*holder, "PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES ('later')");
    sqlite3_db_config(holder->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }

  // The rows of the database at `name`, read with its own log; -1 when it cannot be read.
  int rows_of(std::string_view name) {
    auto conn = sqlite::Connection::open(at(name).native(), SQLITE_OPEN_READONLY);
    if (!conn) return -1;
    auto stmt = conn->prepare("SELECT count(*) FROM t");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return static_cast<int>(stmt->column_int64(0));
  }

  Status settle_now() {
    told_.clear();
    return settle(data_, told_);
  }

  // Starts again with an empty folder.
  void empty_folder() {
    fs::remove_all(data_path());
    fs::create_directories(data_path());
    auto opened = store::RootDir::open(data_path());
    ASSERT_TRUE(opened.has_value());
    data_ = std::move(*opened);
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
      // Only what settling did is told, with what `.corvane` keeps then: the copy and its log.
      EXPECT_EQ(told_.size(), c.done.size() < 4 ? 1U : 0U);
      if (!told_.empty()) {
        const std::uint64_t bytes = names.at(kCopy) + names.at(std::string(kCopy) + "-wal");
        EXPECT_TRUE(told_[0].ends_with("; " + kept_total_text(data_path(), {1, bytes})))
            << told_[0];
      }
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

// A recorded swap that meets names taken by files it did not make, or a log in the way, is
// finished all the same: the old file is the one the record names by device and inode, wherever
// names lead, and keeps its own log under a free copy name when its copy's log name is taken;
// what follows no old file is set aside, never removed and never met by the fresh file.
TEST_F(SwapTest, ARecordedSwapMeetingTakenNamesOrALogInTheWaySettles) {
  enum class Old { AtCopy, AtNewName, Gone };
  struct Case {
    const char* name;
    // Where the old file was put before the kill: the copy's name, or nowhere (a file planted at
    // the copy's name instead).
    bool old_at_copy;
    // Whether the old file's log, with a row not in the file, is still at the live name (else it
    // is at the copy's log name, or gone with the old file).
    bool log_at_live;
    // Whether a planted file has the copy's log name.
    bool copy_log_taken;
    // Whether a folder has the live log's name (no log there then).
    bool folder_at_live_log;
    bool fresh_gone;
    // Where the old file is read whole afterwards.
    Old old_after;
    // Whether something was set aside beside no database.
    bool set_aside;
  };
  const Case cases[] = {
      {"the copy's log name taken", true, true, true, false, false, Old::AtNewName, false},
      {"the old file gone, its log in the way, the copy's names taken", false, true, true, false,
       false, Old::Gone, true},
      {"the old file gone, the copy's name taken", false, false, false, false, false, Old::Gone,
       false},
      {"a folder at the live log's name", true, false, false, true, false, Old::AtCopy, true},
      {"the fresh file gone, the old log at the live name", true, true, false, false, true,
       Old::AtCopy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_folder();
    make_database_with_log("index.db");
    make_database("index.db.fresh", "fresh");
    put(at("index.db.swap"), record_of("index.db.fresh", "index.db"));
    if (c.old_at_copy) {
      fs::rename(at("index.db"), at(kCopy));
    } else {
      // Moved out of the folder rather than removed, so that the planted file cannot get its
      // inode number.
      fs::rename(at("index.db"), dir_.path() / "elsewhere");
      put(at(kCopy), "planted copy");
    }
    // A log not at the live name went with the old file, as the swap's next step does.
    if (!c.log_at_live && c.old_at_copy) {
      fs::rename(at("index.db-wal"), at(std::string(kCopy) + "-wal"));
    } else if (!c.log_at_live) {
      fs::remove(at("index.db-wal"));
    }
    fs::remove(at("index.db-shm"));
    if (c.folder_at_live_log) fs::create_directory(at("index.db-wal"));
    const std::string copy_log = std::string(kCopy) + "-wal";
    if (c.copy_log_taken) put(at(copy_log), "planted log");
    if (c.fresh_gone) fs::remove(at("index.db.fresh"));

    ASSERT_TRUE(settle_now().has_value());
    ASSERT_EQ(told_.size(), 1U);
    const std::string& told = told_[0];
    EXPECT_EQ(told.find("is not at") != std::string::npos, !c.old_at_copy) << told;
    auto names = listing();
    for (const char* gone : {"index.db.swap", "index.db.fresh", "index.db-wal", "index.db-shm"}) {
      EXPECT_EQ(names.count(gone), 0U) << gone;
    }
    if (!c.old_at_copy) {
      EXPECT_EQ(testing::read_file(at(kCopy)), "planted copy");
    }
    if (c.copy_log_taken) {
      EXPECT_EQ(testing::read_file(at(copy_log)), "planted log");
    }
    // The names the settle step took: the old file's new one, or what it set aside.
    names.erase(kCopy);
    names.erase(copy_log);
    names.erase("index.db");
    std::vector<std::string> taken;
    for (const auto& [name, size] : names) taken.push_back(name);
    std::string new_copy;
    if (c.old_after == Old::AtNewName) {
      ASSERT_EQ(taken.size(), 2U);
      new_copy = taken[0];
      EXPECT_TRUE(is_copy_name(new_copy)) << new_copy;
      EXPECT_EQ(taken[1], new_copy + "-wal");
      EXPECT_TRUE(contains(told, path_text(at(new_copy)))) << told;
    } else if (c.set_aside) {
      ASSERT_EQ(taken.size(), 1U);
      EXPECT_TRUE(taken[0].ends_with("-wal") &&
                  is_copy_name(taken[0].substr(0, taken[0].size() - 4)))
          << taken[0];
      EXPECT_TRUE(contains(told, "aside as " + path_text(at(taken[0])))) << told;
      EXPECT_EQ(fs::is_directory(at(taken[0])), c.folder_at_live_log);
    } else {
      EXPECT_EQ(taken, std::vector<std::string>{});
    }
    if (c.fresh_gone) {
      EXPECT_FALSE(fs::exists(at("index.db")));
    } else {
      EXPECT_EQ(says("index.db"), "fresh");
    }
    // The old file is whole with its own log: both rows.
    if (c.old_after == Old::AtCopy) {
      EXPECT_EQ(rows_of(kCopy), 2);
    } else if (c.old_after == Old::AtNewName) {
      EXPECT_EQ(rows_of(new_copy), 2);
    }
  }
}

// A folder at a name the program owns in `.corvane` never stops the settle step, which leaves
// it; the swap goes on past one at the list of copies, naming it in full with what to do, and
// refuses one at its record's name, changing nothing.
TEST_F(SwapTest, AFolderAtANameTheProgramOwnsIsNamedAndNeverBlocksTheSettleStep) {
  for (const char* folder : {"index.db.swap", "index.db.fresh", "index.db.copies", kCopy}) {
    SCOPED_TRACE(folder);
    empty_folder();
    fs::create_directory(at(folder));
    make_database("index.db", "old");
    ASSERT_TRUE(settle_now().has_value());
    EXPECT_TRUE(fs::is_directory(at(folder)));
    EXPECT_EQ(says("index.db"), "old");
  }

  // A folder at the list of copies: the swap goes on, and the copy is kept.
  empty_folder();
  fs::create_directory(at("index.db.copies"));
  make_database("index.db", "old");
  make_database("index.db.fresh", "fresh");
  {
    auto kept = swap_in_fresh(data_, kCopy);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  }
  EXPECT_EQ(says("index.db"), "fresh");
  EXPECT_EQ(says(kCopy), "old");
  EXPECT_TRUE(remove_older_copies(data_).empty());

  // A folder at the record's name: the swap is refused before any file changes.
  empty_folder();
  fs::create_directory(at("index.db.swap"));
  make_database("index.db", "old");
  make_database("index.db.fresh", "fresh");
  auto refused = swap_in_fresh(data_, kCopy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("filesystem error at {}: is a directory; remove it",
                        path_text(at("index.db.swap"))));
  EXPECT_EQ(says("index.db"), "old");
  EXPECT_FALSE(fs::exists(at(kCopy)));
  ASSERT_TRUE(settle_now().has_value());
  EXPECT_FALSE(fs::exists(at("index.db.fresh")));
}

// The temporary files of the swap's record and of the list of copies that a killed writer left,
// and the readable copy of an old file a killed replacement left, are removed by the next settle
// step; names that only look like them are not the program's and stay.
TEST_F(SwapTest, TemporaryFilesOfTheRecordAndTheListLeftByAKillAreRemoved) {
  const char* const left[] = {"index.db.swap.corvane-tmp-4242-0123456789abcdef",
                              "index.db.copies.corvane-tmp-4294967295-fedcba9876543210",
                              "index.db.aside.corvane-tmp-77-00112233445566ff",
                              "index.db.readable", "index.db.readable-journal"};
  const char* const look_alikes[] = {
      "index.db.swap.corvane-tmp-4242-0123456789abcde",
      "index.db.swap.corvane-tmp-4242-0123456789ABCDEF",
      "index.db.swap.corvane-tmp--0123456789abcdef",
      "index.db.swap.corvane-tmp-12345678901-0123456789abcdef",
      "index.db.swap.corvane-tmp-4242-0123456789abcdef-wal",
      "index.db.copies.corvane-tmp-x42-0123456789abcdef",
      "index.db.corvane-tmp-4242-0123456789abcdef",
      "index.db.swapped.corvane-tmp-4242-0123456789abcdef",
      "project.json.corvane-tmp-4242-0123456789abcdef",
  };
  make_database("index.db", "live");
  for (const char* name : left) put(at(name), "cut short");
  for (const char* name : look_alikes) put(at(name), "not the program's");
  // A folder with a leftover's name is none.
  const std::string folder = "index.db.swap.corvane-tmp-7-00000000000000ff";
  fs::create_directory(at(folder));
  ASSERT_TRUE(settle_now().has_value());
  for (const char* name : left) EXPECT_FALSE(fs::exists(at(name))) << name;
  for (const char* name : look_alikes) EXPECT_TRUE(fs::exists(at(name))) << name;
  EXPECT_TRUE(fs::is_directory(at(folder)));
  EXPECT_EQ(says("index.db"), "live");
  EXPECT_TRUE(told_.empty());
}

// Only the copies on the list are tidied: a planted file with a copy's name keeps what is
// beside it, and so does a listed copy's name that now holds another file.
TEST_F(SwapTest, OnlyTheCopiesOnTheListAreTidied) {
  const std::string listed = "index.db.damaged-20250301T090100Z";
  const std::string replaced = "index.db.damaged-20250301T090200Z";
  const std::string planted = "index.db.damaged-20250301T090300Z";
  for (const std::string& name : {listed, replaced}) {
    put(at(name), name);
    struct stat st {};
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
    ASSERT_TRUE(record_copy(data_, KeptCopy{name, st.st_dev, st.st_ino, true}).has_value());
  }
  put(at("another"), "another");
  fs::rename(at("another"), at(replaced));
  put(at(planted), planted);
  for (const std::string& name : {listed, replaced, planted}) {
    put(at(name + "-shm"), "map");
    put(at(name + "-wal"), "");
  }
  ASSERT_TRUE(settle_now().has_value());
  EXPECT_FALSE(fs::exists(at(listed + "-shm")));
  EXPECT_FALSE(fs::exists(at(listed + "-wal")));
  for (const std::string& name : {replaced, planted}) {
    EXPECT_TRUE(fs::exists(at(name + "-shm"))) << name;
    EXPECT_TRUE(fs::exists(at(name + "-wal"))) << name;
  }
}

// The folder's entries are forced to the disk through a descriptor that can be synced: the
// folder is held by one that cannot (O_PATH).
TEST_F(SwapTest, TheFolderSyncSucceeds) {
  const Status synced = sync_folder_entries(data_);
  EXPECT_TRUE(synced.has_value()) << synced.error().to_string();
}

// The copies the program keeps are counted by its list, which earlier releases read too and tidy
// by count: a copy whose history was all carried is listed, and goes once three newer listed
// copies are there (never the newest); a copy holding history found nowhere else is on no list,
// and stays; nor is a file the list does not name ever removed (whatever its name), nor one that
// changed. A line an earlier release wrote counts as that release counts it.
TEST_F(SwapTest, OnlyListedCopiesAreCountedAndRemoved) {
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
  // The oldest, as an earlier release lists every copy.
  const KeptCopy earlier = file("index.db.damaged-20250301T085800Z");
  put(at("index.db.copies"), fmt::format("{} {} {}\n", earlier.dev, earlier.ino, earlier.name));
  KeptCopy not_carried = file("index.db.damaged-20250301T085900Z");
  not_carried.carried = false;
  ASSERT_TRUE(record_copy(data_, not_carried).has_value());
  keep("index.db.damaged-20250301T090300Z");
  keep("index.db.damaged-20250301T090100Z");
  EXPECT_TRUE(remove_older_copies(data_).empty());
  keep("index.db.damaged-20250301T090200Z");
  EXPECT_EQ(remove_older_copies(data_),
            std::vector<std::string>{"index.db.damaged-20250301T085800Z"});
  // A listed copy replaced by another file is no longer the program's.
  put(at("another"), "another");
  fs::rename(at("another"), at("index.db.damaged-20250301T090100Z"));
  keep("index.db.damaged-20250301T090400Z");
  EXPECT_TRUE(remove_older_copies(data_).empty());
  keep("index.db.damaged-20250301T090000Z");
  EXPECT_EQ(remove_older_copies(data_),
            std::vector<std::string>{"index.db.damaged-20250301T090300Z"});
  for (const char* name : {"index.db.damaged-20991231T235959Z", "index.db.damaged-20250301T085900Z",
                           "index.db.damaged-20250301T090100Z", "index.db.damaged-20250301T090200Z",
                           "index.db.damaged-20250301T090400Z", "index.db.damaged-20250301T090000Z"}) {
    EXPECT_TRUE(fs::exists(at(name))) << name;
  }
  EXPECT_EQ(recorded_copies(data_).size(), 3U);
  // What an earlier release reads of the list names no copy holding history found nowhere else.
  EXPECT_FALSE(contains(read(at("index.db.copies")), not_carried.name));
}

// A list an earlier build of this release wrote marks the copies whose history was all carried:
// there, a line without the mark names a copy that stays until the user removes it, which is
// taken off the list (where an earlier release would count it) and never removed.
TEST_F(SwapTest, AnUnmarkedLineBesideMarkedOnesNamesACopyThatStays) {
  const auto file = [&](const std::string& name) {
    put(at(name), name);
    struct stat st {};
    EXPECT_EQ(::stat(at(name).c_str(), &st), 0);
    return fmt::format("{} {} {}", st.st_dev, st.st_ino, name);
  };
  const std::string stays = "index.db.damaged-20250301T085800Z";
  std::string list = file(stays) + "\n";
  for (const char* name : {"index.db.damaged-20250301T085900Z", "index.db.damaged-20250301T090000Z",
                           "index.db.damaged-20250301T090100Z", "index.db.damaged-20250301T090200Z"}) {
    list += file(name) + " carried\n";
  }
  put(at("index.db.copies"), list);
  EXPECT_EQ(remove_older_copies(data_),
            std::vector<std::string>{"index.db.damaged-20250301T085900Z"});
  EXPECT_TRUE(fs::exists(at(stays)));
  EXPECT_FALSE(contains(read(at("index.db.copies")), stays));
  EXPECT_FALSE(contains(read(at("index.db.copies")), " carried"));
}

// Logs set aside follow the rule the copies follow: listed, and removed once three newer ones are
// listed, so that `.corvane` does not grow by a file a damage; a planted log's name is never
// counted nor removed, and every name planted at the numbers a log would take first costs it no
// more than a few looks.
TEST_F(SwapTest, LogsSetAsideAreKeptThreeAtATime) {
  put(at("index.db.damaged-20991231T235959Z-wal"), "planted");
  for (int i = 0; i < 6; ++i) {
    put(at("index.db-wal"), fmt::format("log {}", i));
    const FileId id = *FileId::at(data_.fd(), "index.db-wal");
    auto name = keep_aside_log(data_, "index.db-wal", id);
    ASSERT_TRUE(name.has_value()) << name.error().to_string();
    EXPECT_TRUE(name->ends_with("-wal"));
  }
  // The last three logs, with what they held; a name of a log removed may be taken again.
  std::set<std::string> held;
  for (const auto& e : fs::directory_iterator(data_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index.db.damaged-") && name != "index.db.damaged-20991231T235959Z-wal") {
      held.insert(read(e.path()));
    }
  }
  EXPECT_EQ(held, (std::set<std::string>{"log 3", "log 4", "log 5"}));
  EXPECT_TRUE(fs::exists(at("index.db.damaged-20991231T235959Z-wal")));
  EXPECT_FALSE(fs::exists(at("index.db-wal")));
}

}  // namespace
}  // namespace corvane::index::recovery
