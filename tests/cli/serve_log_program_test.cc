#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "index/sqlite.h"
#include "support/cli_project.h"
#include "support/serve_process.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::ServeProcess;

// What others do to the index's files while a server has the project open, crossed with what
// comes next: every write answered success that the damage itself could not take is in the live
// index with its audit entry, the file is whole, and a rebuild through another process works
// while the server runs.
class ServeLogProgramTest : public testing::CliProjectTest {
 protected:
  fs::path data() const { return root_ / ".corvane"; }
  fs::path log() const { return data() / "index.db-wal"; }

  // A write by another program that leaves its frames in the log.
  void write_unfolded() {
    const int n = ++outside_;
    auto conn =
        index::sqlite::Connection::open((data() / "index.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    conn->set_busy_timeout_ms(5000);
    auto ok = conn->execute_batch(fmt::format(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40) "
        "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) "
        "SELECT 'outside-{}-' || i, 'task.read', '', zeroblob(2000), "
        "'2025-01-01T00:00:00+00:00' FROM c",
        n));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  }

  // Another program that reads the index and stays inside its read transaction, which holds back
  // every fold of what is committed after it began. Opened for writing, as the `sqlite3` shell
  // opens it, it folds the log it holds when it closes as the last user of the index file.
  struct Reader {
    explicit Reader(const fs::path& db, int flags = SQLITE_OPEN_READONLY) {
      auto opened = index::sqlite::Connection::open(db.string(), flags);
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
      if (!opened) return;
      conn.emplace(std::move(*opened));
      auto began = conn->execute_batch("BEGIN; SELECT count(*) FROM tasks");
      EXPECT_TRUE(began.has_value()) << began.error().to_string();
    }
    void end() {
      if (conn) (void)conn->execute_batch("COMMIT");
      conn.reset();
    }
    std::optional<index::sqlite::Connection> conn;
  };

  // Whether the index file alone, without its log, holds every audit entry `ids` names.
  bool in_file_alone(const std::set<std::string>& ids) {
    const fs::path alone = root_ / "alone.db";
    fs::copy_file(data() / "index.db", alone, fs::copy_options::overwrite_existing);
    auto conn = index::sqlite::Connection::open(alone.string(), SQLITE_OPEN_READONLY);
    if (!conn) return false;
    for (const std::string& id : ids) {
      auto stmt = conn->prepare(fmt::format("SELECT count(*) FROM audit_log WHERE id = '{}'", id));
      if (!stmt || !stmt->step().value_or(false) || stmt->column_int64(0) != 1) return false;
    }
    return true;
  }

  // Waits until the index file alone holds every audit entry `ids` names: a server folds the log
  // once it has been idle a while.
  void wait_until_folded(const std::set<std::string>& ids) {
    for (int i = 0; i < 100 && !in_file_alone(ids); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(in_file_alone(ids));
  }

  // A task write through the server; the audit entry's id, which the test then looks for.
  void server_writes(ServeProcess& server, const std::string& title) {
    const json::Value result =
        server.call("task.update", json::Value{{"id", "T-001"}, {"title", title}});
    ASSERT_TRUE(result.is_object());
    ASSERT_EQ(result["isError"], false) << result;
    auto reply = json::parse(ServeProcess::text(result));
    ASSERT_TRUE(reply.has_value());
    acknowledged_.insert((*reply)["audit_id"].get<std::string>());
    title_ = title;
  }

  // A task write through a command.
  void command_writes(const std::string& title) {
    const CliOutcome o = run({"task", "update", "T-001", "--title", title, "--json"});
    told_ += o.err;
    ASSERT_EQ(o.exit_code, 0) << o.err;
    auto reply = json::parse(o.out);
    ASSERT_TRUE(reply.has_value()) << o.out;
    acknowledged_.insert((*reply)["audit_id"].get<std::string>());
    title_ = title;
  }

  // A task created through the server with the idempotency key `key`.
  void server_creates_keyed(ServeProcess& server, const std::string& key) {
    const json::Value result =
        server.call("task.create", json::Value{{"title", key}, {"idempotency_key", key}});
    ASSERT_TRUE(result.is_object());
    ASSERT_EQ(result["isError"], false) << result;
    auto reply = json::parse(ServeProcess::text(result));
    ASSERT_TRUE(reply.has_value());
    acknowledged_.insert((*reply)["audit_id"].get<std::string>());
  }

  // A command that retries the keyed create; how many tasks have its title then.
  int command_retries_keyed(const std::string& key) {
    const CliOutcome o =
        run({"task", "create", "--title", key, "--idempotency-key", key, "--json"});
    told_ += o.err + o.out;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    int tasks = 0;
    for (const auto& e : fs::directory_iterator(root_ / "tasks")) {
      std::ifstream file(e.path());
      for (std::string line; std::getline(file, line);) {
        if (line == "title: " + key) ++tasks;
      }
    }
    return tasks;
  }

  // A rebuild through another server, while the first runs.
  void another_server_rebuilds() {
    ServeProcess other(cli_, root_);
    const json::Value result = other.call("index.rebuild", json::Value::object());
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["isError"], false) << result << other.err();
    EXPECT_EQ(other.finish(), 0) << other.err();
  }

  // What the live index holds once every process let go of it.
  void check_live_index() {
    auto conn =
        index::sqlite::Connection::open((data() / "index.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    const auto value = [&](const std::string& sql) {
      auto stmt = conn->prepare(sql);
      EXPECT_TRUE(stmt.has_value()) << sql;
      if (!stmt || !stmt->step().value_or(false)) return std::string();
      return std::string(stmt->column_text(0));
    };
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    for (const std::string& id : acknowledged_) {
      EXPECT_EQ(value(fmt::format("SELECT op_name FROM audit_log WHERE id = '{}'", id)),
                "task.update")
          << id;
    }
    EXPECT_EQ(value("SELECT title FROM tasks WHERE id = 'T-001'"), title_);
    // What another program wrote for a file that is no longer the index is not in it.
    for (int n : not_in_live_index_) {
      EXPECT_EQ(value(fmt::format(
                    "SELECT count(*) FROM idempotency_keys WHERE key LIKE 'outside-{}-%'", n)),
                "0")
          << n;
    }
  }

  std::set<std::string> acknowledged_;
  // What the commands and servers said on their standard error.
  std::string told_;
  std::string title_;
  int outside_ = 0;
  std::vector<int> not_in_live_index_;
};

// What is done to the files. The log cases come while another program's read holds the fold of
// the server's last writes back; the index cases while the server is idle.
enum class Done {
  LogRemoved,
  LogReplacedByAnotherProjectsLog,
  LogCut,
  OlderIndexRenamedOver,
  // The live file is renamed aside in the folder first, as a restore that keeps it does.
  OlderIndexRenamedOverOneKept,
  // The index file cut to nothing in place, as `: > index.db` does, while the log beside it holds
  // another program's frames.
  EmptiedBesideItsLog,
  // The index file moved aside (`mv index.db index.db.moved`), or removed, leaving its log with
  // the server's last commits, not yet folded into the file, and the map behind: SQLite making the
  // index anew would remove that log unread.
  IndexMovedAside,
  IndexRemoved,
  // Moved aside, and an empty file made at its name (as `touch` makes one).
  IndexMovedAsideEmptyOneMade,
};

class ServeLogCaseTest : public ServeLogProgramTest, public ::testing::WithParamInterface<Done> {
 protected:
  bool log_case() const {
    return GetParam() == Done::LogRemoved || GetParam() == Done::LogReplacedByAnotherProjectsLog ||
           GetParam() == Done::LogCut;
  }
  bool index_left() const { return moved_aside() || GetParam() == Done::IndexRemoved; }
  bool moved_aside() const {
    return GetParam() == Done::IndexMovedAside || GetParam() == Done::IndexMovedAsideEmptyOneMade;
  }

  // A log of another project, with frames of the same page size.
  fs::path another_projects_log() {
    const fs::path other = work_.path() / "other";
    if (!fs::exists(other / "log")) {
      fs::create_directories(other);
      EXPECT_EQ(cli_.run({"init", other.string(), "--name", "Other"}, other).exit_code, 0);
      auto conn = index::sqlite::Connection::open((other / ".corvane/index.db").string(),
                                                  SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(conn.has_value());
      (void)conn->execute_batch(
          "PRAGMA wal_autocheckpoint = 0; CREATE TABLE theirs (x); INSERT INTO theirs "
          "VALUES (zeroblob(20000))");
      fs::copy_file(other / ".corvane/index.db-wal", other / "log",
                    fs::copy_options::overwrite_existing);
    }
    return other / "log";
  }

  void done_to_files(const fs::path& older) {
    switch (GetParam()) {
      case Done::LogRemoved:
        fs::remove(log());
        break;
      case Done::LogReplacedByAnotherProjectsLog:
        fs::copy_file(another_projects_log(), data() / "their-log");
        fs::rename(data() / "their-log", log());
        break;
      case Done::LogCut:
        fs::resize_file(log(), fs::file_size(log()) * 44 / 100);
        break;
      case Done::OlderIndexRenamedOver:
      case Done::OlderIndexRenamedOverOneKept:
        write_unfolded();
        not_in_live_index_ = {outside_};
        if (GetParam() == Done::OlderIndexRenamedOverOneKept) {
          fs::rename(data() / "index.db", kept());
        }
        fs::rename(older, data() / "index.db");
        break;
      case Done::EmptiedBesideItsLog:
        write_unfolded();
        fs::resize_file(data() / "index.db", 0);
        break;
      case Done::IndexMovedAside:
      case Done::IndexMovedAsideEmptyOneMade:
        ASSERT_TRUE(fs::exists(log()));
        fs::rename(data() / "index.db", moved());
        if (GetParam() == Done::IndexMovedAsideEmptyOneMade) {
          std::ofstream(data() / "index.db").close();
        }
        break;
      case Done::IndexRemoved:
        ASSERT_TRUE(fs::exists(log()));
        fs::remove(data() / "index.db");
        break;
    }
  }

  fs::path kept() const { return data() / "index.db.kept"; }
  fs::path moved() const { return data() / "index.db.moved"; }

  // The file moved aside holds, read with the log beside it as SQLite reads it, every entry
  // `ids` names; it and what is beside it are then removed for the next round.
  void check_moved_file(const std::set<std::string>& ids) {
    const fs::path copy = root_ / "moved-copy.db";
    fs::copy_file(moved(), copy, fs::copy_options::overwrite_existing);
    fs::remove(copy.string() + "-wal");
    if (fs::exists(moved().string() + "-wal")) {
      fs::copy_file(moved().string() + "-wal", copy.string() + "-wal");
    }
    {
      auto conn = index::sqlite::Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
      const auto value = [&](const std::string& sql) {
        auto stmt = conn->prepare(sql);
        if (!stmt || !stmt->step().value_or(false)) return std::string();
        return std::string(stmt->column_text(0));
      };
      EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
      for (const std::string& id : ids) {
        EXPECT_EQ(value(fmt::format("SELECT count(*) FROM audit_log WHERE id = '{}'", id)), "1")
            << id;
      }
    }
    for (const char* side : {"", "-wal", "-shm"}) {
      fs::remove(moved().string() + side);
      fs::remove(copy.string() + side);
    }
  }

  // The log of the file removed is kept, as a copy's beside a copy of no bytes, never removed
  // unread; the copies then go, for the next round.
  void check_log_kept_and_remove_copies() {
    std::vector<fs::path> copies;
    int logs_kept = 0;
    for (const auto& e : fs::directory_iterator(data())) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("index.db.damaged-")) continue;
      copies.push_back(e.path());
      if (name.ends_with("-wal") && fs::file_size(e.path()) > 0 &&
          fs::exists(e.path().string().substr(0, e.path().string().size() - 4))) {
        ++logs_kept;
      }
    }
    EXPECT_EQ(logs_kept, 1);
    for (const fs::path& copy : copies) fs::remove(copy);
  }

  // The emptied file went aside with the log that held another program's frames, never applied
  // to a fresh index nor removed; the copies are then cleared for the next round.
  void check_emptied_pair_kept() {
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(data())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("index.db.damaged-") && name.ends_with("-wal")) logs.push_back(e.path());
    }
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_GT(fs::file_size(logs[0]), 0U);
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("index.db.damaged-")) fs::remove(e.path());
    }
  }

  // The file kept aside is whole with what was written into it, its log beside it when it went
  // with it.
  void check_kept_file() {
    auto conn = index::sqlite::Connection::open(kept().string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    const auto value = [&](const std::string& sql) {
      auto stmt = conn->prepare(sql);
      if (!stmt || !stmt->step().value_or(false)) return std::string();
      return std::string(stmt->column_text(0));
    };
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(value(fmt::format(
                  "SELECT count(*) FROM idempotency_keys WHERE key LIKE 'outside-{}-%'", outside_)),
              "40");
  }
};

TEST_P(ServeLogCaseTest, NoAcknowledgedWriteIsLostThatTheDamageDidNotTake) {
  enum class Next { ServerWrites, CommandWrites, ServerKilled, AnotherServer, KilledAnotherServer };
  // An older index file is the index as it was: what was written since is not in it. An emptied
  // file holds nothing of what was folded into it before; a cut log loses the commits past its
  // end that were not folded yet. A file moved aside keeps what was written into it, its log's
  // commits included. A file removed takes what was written into it: its log is kept, unread by
  // SQLite, and the new index gets what can be read of it without the file (often nothing), and
  // says that it starts without the rest.
  const bool takes_what_came_before = GetParam() == Done::OlderIndexRenamedOver ||
                                      GetParam() == Done::OlderIndexRenamedOverOneKept ||
                                      GetParam() == Done::EmptiedBesideItsLog ||
                                      GetParam() == Done::IndexRemoved;
  std::vector<Next> nexts = {Next::ServerWrites, Next::CommandWrites, Next::ServerKilled};
  // Whoever opens the index first after the file left: the server itself, a command, or another
  // server, with the server running or killed.
  if (index_left()) nexts.insert(nexts.end(), {Next::AnotherServer, Next::KilledAnotherServer});
  const auto killed = [](Next next) {
    return next == Next::ServerKilled || next == Next::KilledAnotherServer;
  };
  ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
  for (Next next : nexts) {
    SCOPED_TRACE(fmt::format("then {}", static_cast<int>(next)));
    const std::string n = std::to_string(static_cast<int>(next));
    acknowledged_.clear();
    told_.clear();
    ServeProcess server(cli_, root_);
    server_writes(server, "before " + n);
    command_writes("by a command " + n);
    // A copy of the index file, as a backup would take it, restored over the live one below.
    const fs::path older = data() / "older";
    wait_until_folded(acknowledged_);
    fs::copy_file(data() / "index.db", older, fs::copy_options::overwrite_existing);
    // Another program reads meanwhile and holds back the fold of what the server writes next;
    // a killed server could not keep that, so the server kill comes once the fold was made.
    std::optional<Reader> reader;
    if (log_case() && next != Next::ServerKilled) reader.emplace(data() / "index.db");
    server_writes(server, "held back " + n);
    server_writes(server, "held back again " + n);
    const std::string key = "keyed " + n;
    if (index_left()) server_creates_keyed(server, key);
    if (reader) {
      ASSERT_FALSE(in_file_alone(acknowledged_));
    }
    if (next == Next::ServerKilled && !index_left()) wait_until_folded(acknowledged_);
    // A cut log takes what was not folded yet. Another project's log put in place of the log
    // once no process has it open (the server killed before it could see it) is read by SQLite
    // as the index's own, as by any program opening the file: the history it hides is the
    // damage's.
    if (takes_what_came_before || (GetParam() == Done::LogCut && reader) ||
        (GetParam() == Done::LogReplacedByAnotherProjectsLog && next == Next::ServerKilled)) {
      acknowledged_.clear();
    }
    std::set<std::string> in_moved_file;
    if (moved_aside()) in_moved_file = std::exchange(acknowledged_, {});
    done_to_files(older);

    const auto another_server_writes = [&] {
      ServeProcess other(cli_, root_);
      server_writes(other, "another server after " + n);
      EXPECT_EQ(other.finish(), 0) << other.err();
      told_ += other.err();
    };
    switch (next) {
      case Next::ServerWrites:
        server_writes(server, "server after " + n);
        command_writes("command after " + n);
        break;
      case Next::CommandWrites:
        command_writes("command after " + n);
        server_writes(server, "server after " + n);
        break;
      case Next::ServerKilled:
        server.kill();
        command_writes("command after " + n);
        break;
      case Next::AnotherServer:
        another_server_writes();
        server_writes(server, "server after " + n);
        break;
      case Next::KilledAnotherServer:
        server.kill();
        another_server_writes();
        break;
    }
    if (reader) reader->end();
    another_server_rebuilds();
    if (!killed(next)) {
      server_writes(server, "server last " + n);
      EXPECT_EQ(server.finish(), 0) << server.err();
      told_ += server.err();
    }
    if (index_left()) {
      // The retry finds its key, or was told before that the index starts without it.
      const int tasks = command_retries_keyed(key);
      EXPECT_TRUE(tasks == 1 ||
                  told_.find("starts without the audit history and idempotency keys") !=
                      std::string::npos)
          << tasks << " tasks; " << told_;
    }
    command_writes("last " + n);
    check_live_index();
    if (GetParam() == Done::EmptiedBesideItsLog) check_emptied_pair_kept();
    if (GetParam() == Done::OlderIndexRenamedOverOneKept) {
      check_kept_file();
      for (const char* side : {"", "-wal", "-shm"}) fs::remove(kept().string() + side);
    }
    if (moved_aside()) check_moved_file(in_moved_file);
    if (GetParam() == Done::IndexRemoved) check_log_kept_and_remove_copies();
    fs::remove(older);
  }
}

// Another program's reader inside its transaction while the log is taken away, ending after every
// process of Corvane let go of the index: it is then the last user of the map it holds, and its
// closing folds the log it holds into the index file, and removes the log and map at the names,
// unless the process that kept that log's frames made it unable to. Nothing written since is
// undone: with one server (and with the map removed too); with two servers, both writing after,
// and a command; with the server killed while the reader held its last writes back (those went
// with the log, the damage's), and a command writing after.
TEST_P(ServeLogCaseTest, AReaderEndingLastFoldsNoLogTakenAwayOverNewerWrites) {
  if (GetParam() != Done::LogRemoved && GetParam() != Done::LogReplacedByAnotherProjectsLog) {
    GTEST_SKIP() << "the log stays at its name";
  }
  enum class Who { OneServer, OneServerMapRemovedToo, TwoServersAndACommand, ServerKilled };
  ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
  for (Who who : {Who::OneServer, Who::OneServerMapRemovedToo, Who::TwoServersAndACommand,
                  Who::ServerKilled}) {
    SCOPED_TRACE(fmt::format("case {}", static_cast<int>(who)));
    acknowledged_.clear();
    ServeProcess one(cli_, root_);
    std::optional<ServeProcess> two;
    if (who == Who::TwoServersAndACommand) two.emplace(cli_, root_);
    server_writes(one, "before");
    if (two) server_writes(*two, "two before");
    wait_until_folded(acknowledged_);
    const std::set<std::string> folded = acknowledged_;
    Reader reader(data() / "index.db", SQLITE_OPEN_READWRITE);
    for (int i = 0; i < 3; ++i) {
      server_writes(one, fmt::format("held back {}", i));
      if (two) server_writes(*two, fmt::format("two held back {}", i));
    }
    ASSERT_FALSE(in_file_alone(acknowledged_));
    if (who == Who::ServerKilled) {
      one.kill();
      acknowledged_ = folded;
    }
    done_to_files({});
    if (who == Who::OneServerMapRemovedToo) fs::remove(data() / "index.db-shm");
    if (who != Who::ServerKilled) server_writes(one, "after");
    if (two) server_writes(*two, "two after");
    command_writes("a command after");
    if (who != Who::ServerKilled) {
      EXPECT_EQ(one.finish(), 0) << one.err();
    }
    if (two) {
      EXPECT_EQ(two->finish(), 0) << two->err();
    }
    reader.end();
    check_live_index();
    another_server_rebuilds();
    command_writes("last");
    check_live_index();
  }
}

std::string case_name(const ::testing::TestParamInfo<Done>& param) {
  constexpr std::string_view kNames[] = {"LogRemoved",
                                         "LogReplacedByAnotherProjectsLog",
                                         "LogCut",
                                         "OlderIndexRenamedOver",
                                         "OlderIndexRenamedOverOneKept",
                                         "EmptiedBesideItsLog",
                                         "IndexMovedAside",
                                         "IndexRemoved",
                                         "IndexMovedAsideEmptyOneMade"};
  return std::string(kNames[static_cast<int>(param.param)]);
}

INSTANTIATE_TEST_SUITE_P(UnderARunningServer, ServeLogCaseTest,
                         ::testing::Values(Done::LogRemoved, Done::LogReplacedByAnotherProjectsLog,
                                           Done::LogCut, Done::OlderIndexRenamedOver,
                                           Done::OlderIndexRenamedOverOneKept,
                                           Done::EmptiedBesideItsLog, Done::IndexMovedAside,
                                           Done::IndexRemoved, Done::IndexMovedAsideEmptyOneMade),
                         case_name);

// A write is answered once SQLite has committed it to the log, whoever else reads the index: an
// answer never waits for the log to be folded into the index file, which another program's read
// holds back. The server folds it once it has been idle a while and the read is over, without
// another call.
TEST_F(ServeLogProgramTest, AnAnswerNeverWaitsForTheFoldWhichComesWhenIdle) {
  ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
  ServeProcess server(cli_, root_);
  server_writes(server, "before the reader");
  wait_until_folded(acknowledged_);
  Reader reader(data() / "index.db");
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(server.send_call(
        "task.update", json::Value{{"id", "T-001"}, {"title", fmt::format("burst {}", i)}}));
  }
  for (int i = 0; i < kBurst; ++i) {
    const json::Value result = server.next_result();
    ASSERT_EQ(result["isError"], false) << result;
    acknowledged_.insert((*json::parse(ServeProcess::text(result)))["audit_id"].get<std::string>());
  }
  command_writes("by a command beside the reader");
  EXPECT_FALSE(in_file_alone(acknowledged_));
  reader.end();
  wait_until_folded(acknowledged_);
  EXPECT_EQ(server.finish(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
}

// The index file deleted, or cut short, while two servers and commands write: a process that has
// the old file open sees that it left before its next write and follows, the log of a deleted file
// is never read with the file made in its place, and a write that meets the file cut short mends
// it as an opening would, instead of failing once its file change is made. Every write answered
// after the damage is in the live index, which is whole, and a rebuild works.
TEST_F(ServeLogProgramTest, WritesGoOnWhenTheIndexFileIsDeletedOrCutShortUnderServers) {
  enum class Damage { Deleted, CutShort };
  for (Damage damage : {Damage::Deleted, Damage::CutShort}) {
    SCOPED_TRACE(static_cast<int>(damage));
    ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
    ServeProcess one(cli_, root_);
    ServeProcess two(cli_, root_);
    const auto round = [&](const std::string& n) {
      server_writes(one, "one " + n);
      server_writes(two, "two " + n);
      command_writes("command " + n);
    };
    round("before");
    // The servers' last writes are not folded yet.
    server_writes(one, "one unfolded");
    server_writes(two, "two unfolded");
    acknowledged_.clear();
    if (damage == Damage::Deleted) {
      fs::remove(data() / "index.db");
    } else {
      fs::resize_file(data() / "index.db", fs::file_size(data() / "index.db") / 2);
    }
    for (int i = 0; i < 3; ++i) round(std::to_string(i));
    another_server_rebuilds();
    round("last");
    EXPECT_EQ(one.finish(), 0) << one.err();
    EXPECT_EQ(two.finish(), 0) << two.err();
    check_live_index();
    // The next case starts from a new project.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_EQ(cli_.run({"init", root_.string(), "--name", "Again"}, root_).exit_code, 0);
  }
}

// Other programs beside a server and commands, as SQLite lets them share the index: one that reads
// and stays inside its transaction; one that writes its own table, between the writes, and stays
// open; the same between commands alone, so that its log is one it started itself (the last
// process let go of the index, removing the log, just before); and anything but a regular file
// where the program keeps the record of the log's file beside it. Every acknowledged entry is in the live index, the neighbour's rows are there,
// nothing is set aside, and nobody is told the log does not belong.
TEST_F(ServeLogProgramTest, NeighboursAreNoDamage) {
  enum class Neighbour {
    AReader,
    AWriter,
    AWriterBetweenCommands,
    LinkAtTheRecord,
    FifoAtTheRecord,
    FolderAtTheRecord
  };
  for (Neighbour neighbour :
       {Neighbour::AReader, Neighbour::AWriter, Neighbour::AWriterBetweenCommands,
        Neighbour::LinkAtTheRecord, Neighbour::FifoAtTheRecord, Neighbour::FolderAtTheRecord}) {
    SCOPED_TRACE(static_cast<int>(neighbour));
    ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
    std::optional<ServeProcess> server;
    if (neighbour != Neighbour::AWriterBetweenCommands) server.emplace(cli_, root_);
    const auto server_writes_if_there = [&](const std::string& title) {
      if (server) server_writes(*server, title);
    };
    server_writes_if_there("before");
    command_writes("a command before");
    const fs::path record = data() / "index.db-wal-owner";
    std::optional<Reader> reader;
    std::optional<index::sqlite::Connection> writer;
    const auto neighbour_writes = [&](int n) {
      ASSERT_TRUE(writer->execute_batch(fmt::format("INSERT INTO neighbour VALUES ({})", n)));
    };
    switch (neighbour) {
      case Neighbour::AReader:
        reader.emplace(data() / "index.db");
        break;
      case Neighbour::AWriter:
      case Neighbour::AWriterBetweenCommands: {
        // It reads once and lets go, then comes back to write.
        ASSERT_TRUE(Reader(data() / "index.db").conn.has_value());
        auto opened = index::sqlite::Connection::open((data() / "index.db").string(),
                                                      SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(opened.has_value());
        writer.emplace(std::move(*opened));
        writer->set_busy_timeout_ms(5000);
        ASSERT_TRUE(writer->execute_batch("CREATE TABLE neighbour (n)"));
        neighbour_writes(0);
        break;
      }
      case Neighbour::LinkAtTheRecord:
        fs::remove(record);
        fs::create_symlink(root_ / "elsewhere", record);
        break;
      case Neighbour::FifoAtTheRecord:
        fs::remove(record);
        ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        break;
      case Neighbour::FolderAtTheRecord:
        fs::remove(record);
        fs::create_directory(record);
        break;
    }
    for (int i = 0; i < 3; ++i) {
      server_writes_if_there(fmt::format("server {}", i));
      if (writer) neighbour_writes(i + 1);
      command_writes(fmt::format("command {}", i));
    }
    if (reader) reader->end();
    writer.reset();
    server_writes_if_there("last");
    if (server) {
      EXPECT_EQ(server->finish(), 0) << server->err();
      EXPECT_EQ(server->err(), "");
    }
    check_live_index();
    for (const auto& e : fs::directory_iterator(data())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("index.db.damaged-")) << e.path();
    }
    if (neighbour == Neighbour::AWriter || neighbour == Neighbour::AWriterBetweenCommands) {
      auto conn =
          index::sqlite::Connection::open((data() / "index.db").string(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(conn.has_value());
      auto stmt = conn->prepare("SELECT count(*) FROM neighbour");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->step().value_or(false));
      EXPECT_EQ(stmt->column_int64(0), 4);
    }
    // The next case starts from a new project.
    acknowledged_.clear();
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_EQ(cli_.run({"init", root_.string(), "--name", "Again"}, root_).exit_code, 0);
  }
}

// A file of the index cut short under a read through its memory map ends the read with SIGBUS:
// the process says so and ends with an index error's exit code, never without a word.
TEST_F(ServeLogProgramTest, AFileCutShortUnderAMappedReadEndsTheProcessWithAnError) {
  ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
  ServeProcess server(cli_, root_);
  server_writes(server, "before");
  EXPECT_EQ(server.end_with(SIGBUS), 1);
  EXPECT_TRUE(server.err().find("error: index error: a file of the index that this process read "
                                "through a memory map was cut short under it") !=
              std::string::npos)
      << server.err();
}

}  // namespace
}  // namespace corvane::cli
