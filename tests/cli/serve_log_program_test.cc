#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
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
// comes next: every write answered success is in the live index with its audit entry, the file is
// whole, and a rebuild through another process works while the server runs.
class ServeLogProgramTest : public testing::CliProjectTest {
 protected:
  fs::path data() const { return root_ / ".corvane"; }
  fs::path log() const { return data() / "index.db-wal"; }

  // A write by another program that leaves its frames in the log (it does not fold them, and the
  // server keeps the log open): as a program killed before its fold, or one held back, leaves it.
  void write_unfolded() {
    const int n = ++outside_;
    auto conn =
        index::sqlite::Connection::open((data() / "index.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    // The server folds its own writes once it has answered.
    conn->set_busy_timeout_ms(5000);
    auto ok = conn->execute_batch(fmt::format(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40) "
        "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) "
        "SELECT 'outside-{}-' || i, 'task.read', '', zeroblob(2000), "
        "'2025-01-01T00:00:00+00:00' FROM c",
        n));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  }

  // Waits until the log holds nothing: the server folds its writes before it answers, or once it
  // is idle when a reader of another process held the fold back.
  void wait_until_folded() {
    for (int i = 0; i < 1000 && fs::exists(log()) && fs::file_size(log()) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(!fs::exists(log()) || fs::file_size(log()) == 0);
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
    ASSERT_EQ(o.exit_code, 0) << o.err;
    auto reply = json::parse(o.out);
    ASSERT_TRUE(reply.has_value()) << o.out;
    acknowledged_.insert((*reply)["audit_id"].get<std::string>());
    title_ = title;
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
  std::string title_;
  int outside_ = 0;
  std::vector<int> not_in_live_index_;
};

// What is done to the files while the server is idle.
enum class Done {
  LogRemoved,
  LogReplacedByAnOlderCopy,
  LogCut,
  OlderIndexRenamedOver,
  // The live file is renamed aside in the folder first, as a restore that keeps it does.
  OlderIndexRenamedOverOneKept,
  // The index file cut to nothing in place, as `: > index.db` does, while the log beside it holds
  // another program's frames.
  EmptiedBesideItsLog,
};

class ServeLogCaseTest : public ServeLogProgramTest, public ::testing::WithParamInterface<Done> {
 protected:
  void done_to_files(const fs::path& older) {
    switch (GetParam()) {
      case Done::LogRemoved:
        fs::remove(log());
        break;
      case Done::LogReplacedByAnOlderCopy:
        fs::rename(older, log());
        break;
      case Done::LogCut:
        write_unfolded();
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
    }
  }

  fs::path kept() const { return data() / "index.db.kept"; }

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

TEST_P(ServeLogCaseTest, NoAcknowledgedWriteIsLostWhateverComesNext) {
  enum class Next { ServerWrites, CommandWrites, ServerKilled };
  // An older index file is the index as it was: what was written since is not in it.
  const bool older_index =
      GetParam() == Done::OlderIndexRenamedOver || GetParam() == Done::OlderIndexRenamedOverOneKept;
  // An emptied file holds nothing of what was folded into it before.
  const bool emptied = GetParam() == Done::EmptiedBesideItsLog;
  ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
  for (Next next : {Next::ServerWrites, Next::CommandWrites, Next::ServerKilled}) {
    SCOPED_TRACE(fmt::format("then {}", static_cast<int>(next)));
    const std::string n = std::to_string(static_cast<int>(next));
    acknowledged_.clear();
    ServeProcess server(cli_, root_);
    server_writes(server, "before " + n);
    wait_until_folded();
    // A copy of the index file, taken while the log holds nothing, or of the log while it holds
    // frames, which the server folds into the file after its next write.
    const fs::path older = data() / "older";
    if (older_index) {
      fs::copy_file(data() / "index.db", older, fs::copy_options::overwrite_existing);
    } else {
      write_unfolded();
      fs::copy_file(log(), older, fs::copy_options::overwrite_existing);
    }
    server_writes(server, "between " + n);
    command_writes("by a command " + n);
    if (older_index || emptied) acknowledged_.clear();
    wait_until_folded();
    done_to_files(older);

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
    }
    another_server_rebuilds();
    if (next != Next::ServerKilled) {
      server_writes(server, "server last " + n);
      EXPECT_EQ(server.finish(), 0) << server.err();
    }
    command_writes("last " + n);
    check_live_index();
    if (emptied) check_emptied_pair_kept();
    if (GetParam() == Done::OlderIndexRenamedOverOneKept) {
      check_kept_file();
      for (const char* side : {"", "-wal", "-shm"}) fs::remove(kept().string() + side);
    }
    fs::remove(older);
  }
}

// What the server answered is in the index file by then, not only in its log: another process
// that cuts or removes the log the moment the client has its answer takes nothing of it. Calls
// sent one at a time, and a burst of calls sent before any answer is read, whose first answer
// already stands for all of them.
TEST_F(ServeLogProgramTest, AServerWriteIsInTheIndexFileWhenItIsAnswered) {
  ASSERT_EQ(run({"task", "create", "--title", "first"}).exit_code, 0);
  ServeProcess server(cli_, root_);
  const fs::path alone = root_ / "alone";
  fs::create_directory(alone);
  // Whether the file alone, without its log, holds every audit entry `ids` names.
  const auto in_file_alone = [&](const std::vector<std::string>& ids) {
    fs::copy_file(data() / "index.db", alone / "index.db", fs::copy_options::overwrite_existing);
    auto conn =
        index::sqlite::Connection::open((alone / "index.db").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
    if (!conn) return;
    for (const std::string& id : ids) {
      auto stmt = conn->prepare(fmt::format("SELECT count(*) FROM audit_log WHERE id = '{}'", id));
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->step().value_or(false));
      EXPECT_EQ(stmt->column_int64(0), 1) << id;
    }
  };
  const auto audit_id = [](const json::Value& result) {
    auto reply = json::parse(ServeProcess::text(result));
    return reply && reply->contains("audit_id") ? (*reply)["audit_id"].get<std::string>()
                                                : std::string();
  };

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    server_writes(server, fmt::format("answered {}", i));
    in_file_alone({acknowledged_.begin(), acknowledged_.end()});
  }

  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(server.send_call(
        "task.update", json::Value{{"id", "T-001"}, {"title", fmt::format("burst {}", i)}}));
  }
  std::vector<std::string> answered{audit_id(server.next_result())};
  in_file_alone(answered);
  for (int i = 1; i < kBurst; ++i) answered.push_back(audit_id(server.next_result()));
  in_file_alone(answered);
  EXPECT_EQ(server.finish(), 0) << server.err();
}

std::string case_name(const ::testing::TestParamInfo<Done>& param) {
  constexpr std::string_view kNames[] = {"LogRemoved",
                                         "LogReplacedByAnOlderCopy",
                                         "LogCut",
                                         "OlderIndexRenamedOver",
                                         "OlderIndexRenamedOverOneKept",
                                         "EmptiedBesideItsLog"};
  return std::string(kNames[static_cast<int>(param.param)]);
}

INSTANTIATE_TEST_SUITE_P(UnderARunningServer, ServeLogCaseTest,
                         ::testing::Values(Done::LogRemoved, Done::LogReplacedByAnOlderCopy,
                                           Done::LogCut, Done::OlderIndexRenamedOver,
                                           Done::OlderIndexRenamedOverOneKept,
                                           Done::EmptiedBesideItsLog),
                         case_name);

}  // namespace
}  // namespace corvane::cli
