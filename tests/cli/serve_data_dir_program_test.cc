// A running `serve` while `.corvane` is restored from a copy, renamed aside or removed under it,
// or its lock file removed: the server follows the folder at that name, and it and the commands
// take one lock.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "index/db_rows.h"
#include "index/sqlite.h"
#include "support/cli_process.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliRunner;
using testing::TempDir;

// Tasks the server and the command line update at once, each its own field.
constexpr int kTasks = 12;

std::string task_id(int i) { return fmt::format("T-{:03}", i); }

// The tool's output in a result ("output", and "audit_id" for a change), or null when the call
// failed.
json::Value tool_output(const json::Value& result) {
  if (!result.is_object() || result["isError"] != false) return json::Value();
  auto text = json::parse(testing::ServeProcess::text(result));
  return text ? *text : json::Value();
}

// Copies a folder file by file as `cp -a` does, taking each file as it reads while the server may
// still fold its log (a copy that insists on the size it saw first fails on a shrinking file).
void copy_as_read(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directory(target);
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ofstream out(target, std::ios::binary);
      out << in.rdbuf();
    }
  }
}

TEST(ServeDataDirProgram, AServerFollowsDataFolderAndSharesTheLockWithCommands) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // Where the old folder went, when it stays.
    const char* aside;
  };
  const Case cases[] = {
      {"replaced by a copy",
       [](const fs::path& d) {
         copy_as_read(d, d.string() + ".copy");
         fs::rename(d, d.string() + ".bak");
         fs::rename(d.string() + ".copy", d);
       },
       ".corvane.bak"},
      {"renamed aside", [](const fs::path& d) { fs::rename(d, d.string() + ".aside"); },
       ".corvane.aside"},
      {"removed", [](const fs::path& d) { fs::remove_all(d); }, nullptr},
      {"removed and made again",
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
       },
       nullptr},
      {"its lock file removed", [](const fs::path& d) { fs::remove(d / "project.lock"); }, nullptr},
  };
  TempDir work;
  CliRunner cli;
  ASSERT_EQ(cli.run({"init", "p", "--name", "Demo"}, work.path()).exit_code, 0);
  const fs::path root = fs::canonical(work / "p");
  for (int i = 1; i <= kTasks; ++i) {
    ASSERT_EQ(cli.run({"task", "create", "--title", fmt::format("task {}", i)}, root).exit_code, 0);
  }

  int round = 0;
  for (const Case& c : cases) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, killed ? ", then the server killed" : ""));
      ++round;
      testing::ServeProcess server(cli, root);
      const auto call = [&](std::string_view tool, const json::Value& arguments) {
        return tool_output(server.call(tool, arguments));
      };
      // The server has the index open and has written through it.
      ASSERT_FALSE(call("task.update", {{"id", task_id(1)}, {"description", "before"}}).is_null());

      c.change(root / ".corvane");
      const fs::path aside = c.aside != nullptr ? root / c.aside : fs::path();
      const auto set_aside = testing::files_in(aside);
      // Its first call after the change, a read, works; it makes a removed folder again, which the
      // commands need to find the project.
      const json::Value first = call("search", {{"query", ""}});
      EXPECT_EQ(first["output"].size(), static_cast<std::size_t>(kTasks)) << server.err();

      // Both at once, on the same tasks: the server their descriptions, the command line their
      // titles. Every value answered success must stay.
      std::vector<std::string> acknowledged;
      std::vector<std::string> by_server;
      std::vector<std::string> by_commands;
      std::vector<bool> server_done(kTasks + 1, false);
      std::vector<bool> command_done(kTasks + 1, false);
      std::thread server_side([&] {
        for (int i = 1; i <= kTasks; ++i) {
          const json::Value out =
              call("task.update",
                   {{"id", task_id(i)}, {"description", fmt::format("srv{}x{}", round, i)}});
          if (out.is_null()) continue;
          server_done[i] = true;
          by_server.push_back(out["audit_id"].get<std::string>());
        }
      });
      for (int i = 1; i <= kTasks; ++i) {
        const auto o = cli.run(
            {"task", "update", task_id(i), "--title", fmt::format("cli{}x{}", round, i), "--json"},
            root);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        if (o.exit_code != 0) continue;
        command_done[i] = true;
        auto out = json::parse(o.out);
        ASSERT_TRUE(out.has_value()) << o.out;
        by_commands.push_back((*out)["audit_id"].get<std::string>());
      }
      server_side.join();
      acknowledged = by_server;
      acknowledged.insert(acknowledged.end(), by_commands.begin(), by_commands.end());
      EXPECT_EQ(by_server.size(), static_cast<std::size_t>(kTasks)) << server.err();

      // The server's search answers from the live index.
      const json::Value found = call("search", {{"query", fmt::format("cli{}x1", round)}});
      ASSERT_EQ(found["output"].size(), 1U) << json::to_compact(found);
      // A rebuild through another server works while this one runs.
      {
        testing::ServeProcess other(cli, root);
        EXPECT_FALSE(tool_output(other.call("index.rebuild", json::Value::object())).is_null())
            << other.err();
        EXPECT_EQ(other.finish(), 0) << other.err();
      }
      if (killed) {
        // Killed after its last answer, with its last writes maybe not yet folded; a command then
        // opens the index after it.
        server.kill();
        const auto o = cli.run(
            {"task", "update", task_id(1), "--title", fmt::format("cli{}x1", round), "--json"},
            root);
        ASSERT_EQ(o.exit_code, 0) << o.err;
        auto out = json::parse(o.out);
        ASSERT_TRUE(out.has_value()) << o.out;
        acknowledged.push_back((*out)["audit_id"].get<std::string>());
      } else {
        EXPECT_EQ(server.finish(), 0) << server.err();
      }

      for (int i = 1; i <= kTasks; ++i) {
        const std::string text = testing::read_file(root / "tasks" / (task_id(i) + ".md"));
        if (command_done[i]) {
          EXPECT_NE(text.find(fmt::format("title: cli{}x{}\n", round, i)), std::string::npos)
              << text;
        }
        if (server_done[i]) {
          EXPECT_NE(text.find(fmt::format("srv{}x{}", round, i)), std::string::npos) << text;
        }
      }
      auto live = index::sqlite::Connection::open((root / ".corvane/index.db").string(),
                                                  SQLITE_OPEN_READONLY);
      ASSERT_TRUE(live.has_value());
      for (const std::string& id : acknowledged) {
        EXPECT_EQ(testing::db_value(
                      *live, fmt::format("SELECT op_name FROM audit_log WHERE id = '{}'", id)),
                  "'task.update'")
            << id;
      }
      EXPECT_EQ(testing::db_value(*live, "PRAGMA integrity_check"), "'ok'");
      // Nothing answered after the change is in the folder set aside. Its index file may have taken
      // in what the server's log held before (a fold the server had under way as the folder went),
      // so its bytes are not compared; everything else there is as it was.
      if (!aside.empty()) {
        auto old =
            index::sqlite::Connection::open((aside / "index.db").string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(old.has_value());
        for (const std::string& id : acknowledged) {
          EXPECT_EQ(testing::db_value(
                        *old, fmt::format("SELECT count(*) FROM audit_log WHERE id = '{}'", id)),
                    "0")
              << id;
        }
      }
      const auto without_index = [](std::map<std::string, std::size_t> files) {
        std::erase_if(files, [](const auto& f) {
          const std::string name = fs::path(f.first).filename().string();
          return name == "index.db" || name == "index.db-wal" || name == "index.db-shm";
        });
        return files;
      };
      EXPECT_EQ(without_index(testing::files_in(aside)), without_index(set_aside));
      if (!aside.empty()) fs::remove_all(aside);
    }
  }
}

// A server whose `.corvane` leaves its name says so with its next answer, after the call's own
// output, and in its log: where the folder went when it is among the root's entries, and that the
// index it uses from now on lacks the audit history and idempotency keys the folder holds.
TEST(ServeDataDirProgram, AServerWhoseDataFolderLeftItsNameWarnsWithItsNextAnswer) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // The warning, with {0} for the project root.
    const char* warned;
  };
  const Case cases[] = {
      {"renamed aside", [](const fs::path& d) { fs::rename(d, d.string() + ".aside"); },
       "{0}/.corvane was moved to {0}/.corvane.aside while in use; a new {0}/.corvane was made, "
       "whose index starts without the audit history and idempotency keys of {0}/.corvane.aside"},
      {"moved into a folder of the project",
       [](const fs::path& d) {
         fs::create_directory(d.parent_path() / "old");
         fs::rename(d, d.parent_path() / "old" / "data");
       },
       "{0}/.corvane was moved away while in use, and where it is now cannot be told; a new "
       "{0}/.corvane was made, whose index starts without the audit history and idempotency keys "
       "of the old folder"},
      {"removed", [](const fs::path& d) { fs::remove_all(d); },
       "{0}/.corvane was removed while in use; a new {0}/.corvane was made, whose index starts "
       "without the audit history and idempotency keys of the old folder"},
      {"replaced by a copy",
       [](const fs::path& d) {
         copy_as_read(d, d.string() + ".copy");
         fs::rename(d, d.string() + ".bak");
         fs::rename(d.string() + ".copy", d);
       },
       "{0}/.corvane was moved to {0}/.corvane.bak while in use; the folder put in its place is "
       "used from now on, and the audit history and idempotency keys of {0}/.corvane.bak are not "
       "carried into its index"},
  };
  TempDir work;
  CliRunner cli;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = work / fmt::format("p{}", ++round);
    ASSERT_EQ(cli.run({"init", path_text(at), "--name", "Demo"}, work.path()).exit_code, 0);
    const fs::path root = fs::canonical(at);
    ASSERT_EQ(cli.run({"task", "create", "--title", "one"}, root).exit_code, 0);
    testing::ServeProcess server(cli, root);
    const json::Value before = server.call("task.update", {{"id", "T-001"}, {"title", "before"}});
    EXPECT_EQ(before["content"].size(), 1U) << json::to_compact(before);

    c.change(root / ".corvane");
    const std::string warned = fmt::format(fmt::runtime(c.warned), path_text(root));
    const json::Value next = server.call("task.update", {{"id", "T-001"}, {"title", "after"}});
    ASSERT_FALSE(tool_output(next).is_null()) << json::to_compact(next);
    EXPECT_EQ(tool_output(next)["output"]["id"], "T-001");
    EXPECT_EQ(next["content"],
              json::Value::array(
                  {next["content"][0], {{"text", "warning: " + warned}, {"type", "text"}}}));
    // Told once, in the log as well.
    EXPECT_EQ(server.call("task.read", {{"id", "T-001"}})["content"].size(), 1U);
    EXPECT_EQ(server.finish(), 0);
    EXPECT_NE(server.err().find("warning: " + warned + "\n"), std::string::npos) << server.err();
  }
}

}  // namespace
}  // namespace corvane::cli
