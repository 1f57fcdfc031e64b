/*
 * Runs the built program's `serve` command as a child process, feeds it JSON-RPC lines on standard
 * input and checks the exit code, the error text and the reply lines. The input is a complete
 * file, so a session ends when the file does, and the replies are examined after the process has
 * finished. Tests that need a project create it first through `init`, and state on disk carries
 * over from one session to the next within a test. The cases cover a missing project, an ordinary
 * session, task files linked out of the project, and an index that has to be repaired.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::CliRunner;
using testing::TempDir;

class ServeProgramTest : public ::testing::Test {
 protected:
  // Runs serve in `cwd` with `input` on standard input.
  CliOutcome serve(const std::vector<std::string>& extra, const fs::path& cwd,
                   std::string_view input) {
    // The input file lies in the temporary directory itself, beside the project folder `p` and not
    // in it, so it cannot show up among the project's files.
    cli_.set_stdin_file(work_.write("stdin.txt", input));
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli_.run(args, cwd);
  }

  // The replies of a session, one a line.
  static std::vector<json::Value> replies(const std::string& out) {
    std::vector<json::Value> list;
    std::size_t start = 0;
    // Only text ended by a line break counts as a reply: "a\nb" gives one entry, and the
    // unfinished "b" is dropped.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line that does not parse still takes a place in the list as a default value, so the size
      // checks count lines and the content checks then fail on the bad one.
      list.push_back(json::parse(out.substr(start, nl - start)).value_or(json::Value()));
    }
    return list;
  }

  // A request line calling the tool with the arguments.
  static std::string tool_call(int id, std::string_view tool, const json::Value& arguments) {
    const json::Value params{{"name", tool}, {"arguments", arguments}};
    return json::to_compact(json::Value{
               {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}) +
           "\n";
  }

  fs::path make_project() {
    const CliOutcome o = cli_.run({"init", "p", "--name", "Demo"}, work_.path());
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return work_ / "p";
  }

  TempDir work_;
  CliRunner cli_;
};

TEST_F(ServeProgramTest, WithoutProjectNothingIsReadOrWritten) {
  const fs::path empty = work_ / "empty";
  fs::create_directories(empty);
  // The project is looked for once from the working directory and once through `--project`. Both
  // name the same folder, so one expected message serves for both.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                 std::vector<std::string>{"--project", empty.string()}}) {
    const CliOutcome o = serve(extra, empty, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(o.exit_code, 1);
    // A valid request is waiting on standard input, so empty output shows that the failure comes
    // before any reply.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: mcp server error: internal error: failed to load project: no project "
                     "found at " + empty.string() +
                     " (and no `.corvane/project.json` in any parent)\n");
  }
}

TEST_F(ServeProgramTest, AnswersUntilEndOfInput) {
  const fs::path root = make_project();
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task.create","arguments":{"title":"From MCP"}}})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"audit.list","arguments":{}}})" "\n";
  // Both passes use the same project, so the second one creates a second task. The checks
  // therefore avoid task ids.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--client-name="}, std::vector<std::string>{"--json", "--client-name="}}) {
    const CliOutcome o = serve(extra, root, input);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<json::Value> list = replies(o.out);
    ASSERT_EQ(list.size(), 3u) << o.out;
    EXPECT_EQ(list[0]["result"], json::Value::object());
    EXPECT_EQ(list[1]["result"]["isError"], false);
    // The tool's result is JSON text inside a JSON string, so the actor is searched for as text.
    // The closing quote right after `mcp:` shows that nothing follows the prefix.
    const std::string audit = list[2]["result"]["content"][0]["text"].get<std::string>();
    // An empty client name is recorded as such.
    EXPECT_NE(audit.find("\"actor\": \"mcp:\""), std::string::npos) << audit;
  }
}

// A task file that is a link leading outside the project stays out of the task lists by epic and
// by sprint: in the list written as it is read (a plain call) and in the one the operation returns
// whole (a call with a key) alike.
TEST_F(ServeProgramTest, TaskListsLeaveOutTaskFilesLinkedOutsideTheProject) {
  const fs::path root = make_project();
  const std::string setup =
      tool_call(1, "sprint.create",
                {{"name", "S1"}, {"start_date", "2025-01-01"}, {"end_date", "2025-01-14"}}) +
      tool_call(2, "epic.create", {{"name", "Launch"}}) +
      tool_call(3, "task.create", {{"title", "Write"}, {"epic", "Launch"}, {"sprint", "S1"}}) +
      tool_call(4, "task.create", {{"title", "Kept"}, {"epic", "Launch"}, {"sprint", "S1"}});
  // The requests are handled in order, so "Write" becomes T-001 and "Kept" T-002; the steps below
  // rely on the first of these.
  const CliOutcome made = serve({}, root, setup);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const json::Value& r : replies(made.out)) ASSERT_EQ(r["result"]["isError"], false) << r;

  std::string text = testing::read_file(root / "tasks/T-001.md");
  const std::size_t at = text.find("title: Write");
  ASSERT_NE(at, std::string::npos) << text;
  // 12 is the length of "title: Write". The epic and the sprint stay in the text, so the task
  // would match both lists if the link were followed.
  text.replace(at, 12, "title: Secret task");
  const fs::path outside = work_.write("outside/T-001.md", text);
  // The regular file has to go first, because a symlink cannot be created at a path that exists.
  fs::remove(root / "tasks/T-001.md");
  fs::create_symlink(outside, root / "tasks/T-001.md");

  for (const auto& [tool, arguments] :
       {std::pair{"task.list_by_epic", json::Value{{"epic_name", "Launch"}}},
        std::pair{"task.list_by_sprint", json::Value{{"sprint_name", "S1"}}}}) {
    SCOPED_TRACE(tool);
    json::Value keyed = arguments;
    // The tool's name is part of the key, since a key already used for one operation is refused
    // for another.
    keyed["idempotency_key"] = std::string(tool) + "-key";
    const CliOutcome o = serve({}, root, tool_call(1, tool, arguments) + tool_call(2, tool, keyed));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    const std::vector<json::Value> list = replies(o.out);
    ASSERT_EQ(list.size(), 2u) << o.out;
    std::vector<std::string> texts;
    for (const json::Value& r : list) {
      EXPECT_EQ(r["result"]["isError"], false) << r;
      texts.push_back(r["result"]["content"][0]["text"].get<std::string>());
      EXPECT_EQ(texts.back().find("Secret task"), std::string::npos) << texts.back();
      EXPECT_NE(texts.back().find("\"title\": \"Kept\""), std::string::npos) << texts.back();
    }
    // Both ways of producing the list must give the same text, down to order and spacing.
    EXPECT_EQ(texts[0], texts[1]);
  }
}

TEST_F(ServeProgramTest, RepairsItsIndexAsTheCommandsDo) {
  const fs::path root = make_project();
  ASSERT_EQ(cli_.run({"task", "create", "--title", "kept"}, root).exit_code, 0);
  struct Case {
    const char* name;
    // Damages the project at the given path and returns where the project is afterwards, which
    // differs from the argument when the damage is a move.
    std::function<fs::path(const fs::path&)> damage;
    std::string warning;
  };
  const Case cases[] = {
      {"not a database",
       [&](const fs::path& at) {
         // `write` is given a path below the temporary directory, so the project's absolute path
         // is made relative to it first.
         work_.write((fs::relative(at, work_.path()) / ".corvane/index.db").string(),
                     "not a database, only some text that is long enough to be read\n");
         return at;
       },
       "was not a database"},
      {"moved",
       [&](const fs::path& at) {
         fs::rename(at, work_ / "moved");
         return work_ / "moved";
       },
       "as after the project was moved or copied"},
  };
  fs::path at = root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases build on each other: the move is applied to the project whose index the first
    // session has already repaired.
    at = c.damage(at);
    const CliOutcome o = serve({}, at,
                               R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"query":""}}})"
                               "\n");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(o.err.starts_with("warning: ")) << o.err;
    EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
    // One line break, together with the prefix checked above, means that the warning is a single
    // line and nothing else was printed.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    auto reply = json::parse(o.out);
    ASSERT_TRUE(reply.has_value()) << o.out;
    EXPECT_EQ((*reply)["result"]["isError"], false);
    const std::string text = (*reply)["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find("\"kept\""), std::string::npos) << text;
    // The full path must be that of the project's present place, so after the move an entry still
    // holding the old path would fail here.
    EXPECT_NE(text.find(fs::canonical(at).string() + "/tasks/T-001.md"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::cli
