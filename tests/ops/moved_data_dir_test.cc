#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "index/sqlite.h"
#include "ops/index_repair.h"
#include "ops/op_fixture.h"
#include "project/data_dir.h"
#include "support/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::db_value;
using testing::js;

// A process that holds the project open for a long time (a server) while others do to `.corvane`
// what people and their tools do: restore it from a copy, rename it aside, remove it.
class MovedDataDirTest : public testing::OpFixture {
 protected:
  // The project opened as `serve` and every command open it: one data folder for the project and
  // its index.
  OpContext open_process(Actor actor) {
    auto project = Project::load(root_);
    EXPECT_TRUE(project.has_value()) << project.error().to_string();
    auto opened = repair::open_repaired(*project);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return OpContext{std::move(actor), std::move(*project), std::move(opened->index)};
  }

  // A command of another process: opens the project, updates the task's title and ends without
  // closing anything, as a killed one would; the audit id of its change, empty when it failed.
  std::string command_updates(std::string_view id, std::string_view title) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::close(ends[0]);
      OpContext own = open_process(Actor::cli());
      auto done = runner::run_operation(own, registry_, "task.update",
                                        json::Value{{"id", id}, {"title", title}}, {});
      const std::string audit = done && done->mutating() ? done->mutating()->audit_id : "";
      (void)!::write(ends[1], audit.data(), audit.size());
      ::_exit(0);
    }
    ::close(ends[1]);
    std::string audit;
    char buf[128];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) audit.append(buf, n);
    ::close(ends[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return audit;
  }

  // A query on a connection of its own to the file now at the index's path.
  std::string in_live_file(std::string_view sql) {
    auto conn = index::sqlite::Connection::open((root_ / ".corvane/index.db").native(),
                                                SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn.has_value());
    return conn ? db_value(*conn, sql) : std::string();
  }

  fs::path data() const { return root_ / ".corvane"; }
};

// Whatever happens to `.corvane` between two calls of a server, its next calls (a read, then a
// write) work in the folder then at that name, made again when it is gone, and a command's
// write there before them is neither lost nor hidden from it: every write answered success is
// in the live index with its audit entry, and the folder set aside stays as it was.
TEST_F(MovedDataDirTest, AServerFollowsWhatIsDoneToItsDataFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // Where the old folder went, when it stays.
    const char* aside;
    // Whether a command writes in the new folder before the server's next call.
    bool command_first;
  };
  const auto copy_back = [](const fs::path& d) {
    fs::copy(d, d.string() + ".copy", fs::copy_options::recursive);
    fs::rename(d, d.string() + ".bak");
    fs::rename(d.string() + ".copy", d);
  };
  const Case cases[] = {
      {"replaced by a copy, the server first", copy_back, ".corvane.bak", false},
      {"replaced by a copy, a command first", copy_back, ".corvane.bak", true},
      {"renamed aside", [](const fs::path& d) { fs::rename(d, d.string() + ".aside"); },
       ".corvane.aside", false},
      {"removed", [](const fs::path& d) { fs::remove_all(d); }, nullptr, false},
      {"removed and made again, a command first",
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
       },
       nullptr, true},
  };
  ok("task.create", js(R"({"title": "alpha"})"));
  ok("task.create", js(R"({"title": "beta"})"));
  ctx_.reset();
  int round = 0;
  // What T-002 is called, for a search that finds it.
  std::string second = "beta";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    OpContext server = open_process(Actor::mcp("s"));
    const auto server_run = [&](std::string_view name, json::Value input) {
      return runner::run_operation(server, registry_, name, std::move(input), {});
    };
    // Its last change is in the log only when the folder is copied.
    ASSERT_TRUE(server_run("task.update", js(R"({"id": "T-001", "title": "before"})")));

    c.change(data());
    const fs::path aside = c.aside != nullptr ? root_ / c.aside : fs::path();
    const auto set_aside = testing::files_in(aside);

    std::string command_audit;
    const std::string command_title = fmt::format("cmd{}", round);
    if (c.command_first) {
      command_audit = command_updates("T-002", command_title);
      ASSERT_FALSE(command_audit.empty());
    }
    if (c.command_first) second = command_title;
    auto found = server_run("search", json::Value{{"query", second}});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    ASSERT_TRUE(found->read());
    EXPECT_EQ(found->read()->output.size(), 1U) << json::to_compact(found->read()->output);
    const std::string title = fmt::format("srv{}", round);
    auto written = server_run("task.update", json::Value{{"id", "T-001"}, {"title", title}});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    ASSERT_TRUE(written->mutating());
    if (!c.command_first) {
      command_audit = command_updates("T-002", command_title);
      ASSERT_FALSE(command_audit.empty());
      second = command_title;
    }

    EXPECT_TRUE(server.project.data_dir.at_its_name());
    EXPECT_EQ(in_live_file("SELECT group_concat(title, ',') FROM (SELECT title FROM tasks ORDER "
                           "BY id)"),
              fmt::format("'{},{}'", title, command_title));
    for (const std::string& id : {written->mutating()->audit_id, command_audit}) {
      EXPECT_EQ(in_live_file(fmt::format("SELECT op_name FROM audit_log WHERE id = '{}'", id)),
                "'task.update'")
          << id;
    }
    EXPECT_EQ(in_live_file("PRAGMA integrity_check"), "'ok'");
    // The server read the command's write, and a new process reads the server's.
    OpContext later = open_process(Actor::cli());
    auto read = runner::run_operation(later, registry_, "task.read", js(R"({"id": "T-001"})"), {});
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->read()->output["metadata"]["title"], title);
    EXPECT_EQ(testing::files_in(aside), set_aside);
    if (!aside.empty()) fs::remove_all(aside);
  }
}

// A `.corvane` that the server cannot use (a link, a file) refuses its calls before any file
// changes, naming what is wrong; once it is put right, the next call works without a restart.
TEST_F(MovedDataDirTest, ADataFolderThatCannotBeUsedRefusesTheCallNamingWhy) {
  ok("task.create", js(R"({"title": "alpha"})"));
  ctx_.reset();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    const char* why;
  };
  const Case cases[] = {
      {"a link to the folder set aside",
       [](const fs::path& d) { fs::create_directory_symlink(d.string() + ".bak", d); },
       "is a symbolic link; remove it"},
      {"a file", [](const fs::path& d) { std::ofstream(d) << "x"; },
       "is not a directory; remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpContext server = open_process(Actor::mcp("s"));
    fs::rename(data(), root_ / ".corvane.bak");
    c.put(data());
    const std::string task_file = testing::read_file(task_path("T-001"));
    const auto set_aside = testing::files_in(root_ / ".corvane.bak");
    for (const char* call : {"task.update", "search"}) {
      const json::Value input = std::string_view(call) == "search"
                                    ? js(R"({"query": "alpha"})")
                                    : js(R"({"id": "T-001", "title": "refused"})");
      auto refused = runner::run_operation(server, registry_, call, input, {});
      ASSERT_FALSE(refused.has_value()) << call;
      EXPECT_EQ(refused.error().to_string(),
                fmt::format("filesystem error at {}: {}", path_text(data()), c.why));
    }
    EXPECT_EQ(testing::read_file(task_path("T-001")), task_file);
    EXPECT_EQ(testing::files_in(root_ / ".corvane.bak"), set_aside);

    fs::remove(data());
    fs::rename(root_ / ".corvane.bak", data());
    auto written = runner::run_operation(server, registry_, "task.update",
                                         js(R"({"id": "T-001", "title": "after"})"), {});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(in_live_file("SELECT title FROM tasks"), "'after'");
    ASSERT_TRUE(runner::run_operation(server, registry_, "task.update",
                                      js(R"({"id": "T-001", "title": "alpha"})"), {}));
  }
}

}  // namespace
}  // namespace corvane
