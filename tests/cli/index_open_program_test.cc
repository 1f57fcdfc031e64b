// Opening a project's index from several processes at once, and from an index file that is
// damaged or that refuses writes: every command either answers from a sound index or says what to
// do, and none of them gets in another's way.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "index/db_rows.h"
#include "common/json.h"
#include "index/schema.h"
#include "index/sqlite.h"
#include "project/pending_changes.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::CliRunner;
using testing::db_exec;
using testing::db_value;
using testing::TempDir;

constexpr int kTasks = 5;
constexpr int kProcesses = 16;

// Rounds of each case of the concurrent first opens: one by default, as the whole suite runs them
// under the sanitizers; CORVANE_FIRST_OPEN_ROUNDS asks for more (40 rounds reproduce the race
// reliably).
int first_open_rounds() {
  const char* v = std::getenv("CORVANE_FIRST_OPEN_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 1;
}

index::sqlite::Connection connect(const fs::path& db) {
  auto c = index::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

void remove_index(const fs::path& root) {
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
    fs::remove(root / ".corvane" / name);
  }
}

// Every file of the index folder whose name starts with `prefix`.
int count_entries(const fs::path& dir, std::string_view prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    n += e.path().filename().native().starts_with(prefix) ? 1 : 0;
  }
  return n;
}

class IndexOpenProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cli_.run({"init", "p", "--name", "Demo"}, work_.path()).exit_code, 0);
    root_ = fs::canonical(work_ / "p");
    for (int i = 1; i <= kTasks; ++i) {
      ASSERT_EQ(cli_.run({"task", "create", "--title", fmt::format("t{}", i)}, root_).exit_code, 0);
    }
  }

  fs::path db() const { return root_ / ".corvane" / "index.db"; }

  // The number of tasks a `task list` answers; -1 when it fails.
  int listed(const CliOutcome& o) const {
    if (o.exit_code != 0) return -1;
    auto v = json::parse(o.out);
    return v && v->is_array() ? static_cast<int>(v->size()) : -1;
  }

  // Runs `task list` in `kProcesses` processes started together.
  std::vector<CliOutcome> list_at_once() const {
    std::vector<CliOutcome> outcomes(kProcesses);
    std::vector<std::thread> threads;
    for (CliOutcome& o : outcomes) {
      threads.emplace_back([&] { o = cli_.run({"task", "list"}, root_); });
    }
    for (std::thread& t : threads) t.join();
    return outcomes;
  }

  TempDir work_;
  CliRunner cli_;
  fs::path root_;
};

// An index that must be created, upgraded from an older schema, or set aside and rebuilt, opened
// by several processes at once: each waits for the one doing the work and then answers from the
// finished index, whichever step of its own open meets the other's work.
TEST_F(IndexOpenProgramTest, ProcessesOpeningTogetherAllFindTheFinishedIndex) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Whether a damaged index was set aside (by one process only).
    bool set_aside;
  };
  const std::string audit_id = "0190a4c8-7d3e-7c1f-8b2a-0123456789aa";
  const std::vector<Case> cases = {
      {"no index", [&] { remove_index(root_); }, false},
      {"schema of an older release",
       [&] {
         remove_index(root_);
         auto c = connect(db());
         db_exec(c, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON");
         for (const auto& m : index::schema::MIGRATIONS) {
           if (m.version > 11) break;
           db_exec(c, m.sql);
           db_exec(c, fmt::format("INSERT INTO schema_version VALUES ({}, "
                                  "'2025-01-01T00:00:00+00:00')",
                                  m.version));
         }
         db_exec(c, "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
                    "files_changed, undo_data) VALUES ('" + audit_id + "', 'task.create', 'cli', "
                    "'x', '2025-01-01T00:00:00+00:00', '[]', NULL)");
       },
       false},
      {"not a database",
       [&] {
         remove_index(root_);
         work_.write("p/.corvane/index.db", std::string(8192, 'x'));
       },
       true},
      {"truncated",
       [&] {
         ASSERT_EQ(cli_.run({"task", "list"}, root_).exit_code, 0);
         fs::remove(root_ / ".corvane" / "index.db-wal");
         fs::remove(root_ / ".corvane" / "index.db-shm");
         fs::resize_file(db(), fs::file_size(db()) / 2);
       },
       true},
      {"malformed schema",
       [&] {
         ASSERT_EQ(cli_.run({"task", "list"}, root_).exit_code, 0);
         auto c = connect(db());
         db_exec(c, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 1000000 "
                    "WHERE name = 'tasks'; PRAGMA writable_schema = OFF");
       },
       true},
  };
  const int rounds = first_open_rounds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      const int aside_before = count_entries(root_ / ".corvane", "index.db.damaged-");
      c.prepare();
      for (const CliOutcome& o : list_at_once()) {
        EXPECT_EQ(listed(o), kTasks) << "exit " << o.exit_code << ": " << o.err;
      }
      // The database, and its -wal and -shm when it had them: one damaged index, set aside once.
      const int aside = count_entries(root_ / ".corvane", "index.db.damaged-") - aside_before;
      if (c.set_aside) {
        EXPECT_TRUE(aside >= 1 && aside <= 3) << aside;
      } else {
        EXPECT_EQ(aside, 0);
      }
      auto conn = connect(db());
      EXPECT_EQ(db_value(conn, "SELECT count(*) FROM schema_version"),
                std::to_string(index::schema::MIGRATIONS.size()));
      if (std::string_view(c.name) == "schema of an older release") {
        EXPECT_EQ(db_value(conn, "SELECT count(*) FROM audit_log WHERE id = '" + audit_id + "'"),
                  "1");
      }
    }
  }
}

// A malformed index file is handled as one that is not a database; damage that shows only later,
// inside a command, is reported with the way out.
TEST_F(IndexOpenProgramTest, ADamagedIndexIsRebuiltOrNamedWithTheWayOut) {
  ASSERT_EQ(cli_.run({"task", "list"}, root_).exit_code, 0);
  // A schema that SQLite cannot read.
  {
    auto c = connect(db());
    db_exec(c, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE tasks(' "
               "WHERE name = 'tasks'; PRAGMA writable_schema = OFF");
  }
  CliOutcome o = cli_.run({"task", "list"}, root_);
  EXPECT_EQ(listed(o), kTasks) << o.err;
  const std::string warning = fmt::format("warning: {} was damaged; moved it to {}.damaged-",
                                          db().string(), db().string());
  EXPECT_TRUE(o.err.starts_with(warning)) << o.err;

  // A page of the task table overwritten: the open reads nothing of it.
  std::int64_t page_size = 0;
  std::int64_t root_page = 0;
  {
    auto c = connect(db());
    page_size = std::stoll(db_value(c, "PRAGMA page_size"));
    root_page = std::stoll(db_value(c, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks'"));
    db_exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root_page - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\xee');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  o = cli_.run({"task", "list"}, root_);
  EXPECT_NE(o.exit_code, 0);
  EXPECT_NE(o.err.find(fmt::format("(the index file {} is damaged; the MCP tool index.rebuild "
                                   "builds it again from the project files and keeps the audit "
                                   "log, the idempotency keys and the undo records; when that "
                                   "fails, move it aside, with its -wal and -shm files, and the "
                                   "next command builds a fresh index from the project files)",
                                   db().string())),
            std::string::npos)
      << o.err;
  // Which the next command then does.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = db();
    from += suffix;
    fs::path to = root_ / "moved";
    to += suffix;
    if (fs::exists(from)) fs::rename(from, to);
  }
  EXPECT_EQ(listed(cli_.run({"task", "list"}, root_)), kTasks);
}

// An index whose schema holds syntax of a later SQLite, as a release built with one may write, is
// refused with the way out, naming both releases; it is not set aside, so its audit log and
// idempotency keys stay with the project.
TEST_F(IndexOpenProgramTest, AnIndexOfALaterSqliteIsRefusedAndKept) {
  ASSERT_EQ(cli_.run({"task", "list"}, root_).exit_code, 0);
  {
    auto c = connect(db());
    testing::add_view_of_a_later_sqlite(c);
  }
  testing::say_last_written_by(db(), 3045001);

  const CliOutcome o = cli_.run({"task", "list"}, root_);
  EXPECT_NE(o.exit_code, 0);
  EXPECT_NE(o.err.find("malformed database schema (later) - near \"ORDER\": syntax error"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find(fmt::format("the index file was last written by SQLite 3.45.1, newer than "
                                   "this program's SQLite {}",
                                   sqlite3_libversion())),
            std::string::npos)
      << o.err;
  EXPECT_EQ(count_entries(root_ / ".corvane", "index.db.damaged-"), 0);

  // With the view gone, as a user of the later release would drop it, the same index answers
  // with its audit log whole.
  {
    auto c = connect(db());
    db_exec(c, "PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = 'later'; "
               "PRAGMA writable_schema = OFF");
    EXPECT_EQ(db_value(c, "SELECT count(*) FROM audit_log"), std::to_string(kTasks));
  }
  EXPECT_EQ(listed(cli_.run({"task", "list"}, root_)), kTasks);
}

// A list of unfinished changes that the index cannot take stays for the next command, and a
// process says so on standard error once, however often it meets the list.
TEST_F(IndexOpenProgramTest, AListTheIndexCannotTakeStaysAndIsToldOnce) {
  const fs::path list = root_ / ".corvane" / "pending-reindex";
  work_.write("p/tasks/T-001.md", "---\nid: T-001\ntitle: changed behind the index\n---\n");
  work_.write("p/.corvane/pending-reindex", *pending_line("tasks/T-001.md") + "\n");
  {
    auto c = connect(db());
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      db_exec(c, fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON files_meta BEGIN "
                             "SELECT RAISE(ABORT, 'refused'); END",
                             event));
    }
    db_exec(c, testing::kLaterReleaseStep);
  }
  const std::string told =
      testing::later_release_warning(db()) +
      fmt::format("warning: {}: 1 changed file could not be brought into the index; listed for "
                  "the next command (index error: refused)\n",
                  list.string());
  // Every mutation works off the list first; these then fail on their own, writing nothing.
  std::string input;
  for (int id = 1; id <= 3; ++id) {
    input += fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"task.update","arguments":{{"id":"T-999","title":"u{}"}}}}}})"
        "\n",
        id, id);
  }
  cli_.set_stdin_file(work_.write("stdin.txt", input));
  const CliOutcome served = cli_.run({"serve", "--client-name=test"}, root_);
  EXPECT_EQ(served.err, told);
  ASSERT_TRUE(fs::exists(list));
  EXPECT_EQ(pending_paths(testing::read_file(list)), std::vector<std::string>{"tasks/T-001.md"});

  {
    auto c = connect(db());
    db_exec(c, "DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE; DROP TRIGGER refuse_DELETE; "
               "DELETE FROM schema_version WHERE version = 999");
  }
  const CliOutcome o = cli_.run({"task", "show", "T-001"}, root_);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("changed behind the index"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(list));
}

}  // namespace
}  // namespace corvane::cli
