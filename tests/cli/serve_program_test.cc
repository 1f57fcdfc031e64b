#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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
    cli_.set_stdin_file(work_.write("stdin.txt", input));
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli_.run(args, cwd);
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
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                 std::vector<std::string>{"--project", empty.string()}}) {
    const CliOutcome o = serve(extra, empty, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(o.exit_code, 1);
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
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--client-name="}, std::vector<std::string>{"--json", "--client-name="}}) {
    const CliOutcome o = serve(extra, root, input);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::vector<json::Value> replies;
    std::size_t start = 0;
    for (std::size_t nl; (nl = o.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      replies.push_back(json::parse(o.out.substr(start, nl - start)).value_or(json::Value()));
    }
    ASSERT_EQ(replies.size(), 3u) << o.out;
    EXPECT_EQ(replies[0]["result"], json::Value::object());
    EXPECT_EQ(replies[1]["result"]["isError"], false);
    const std::string audit = replies[2]["result"]["content"][0]["text"].get<std::string>();
    // An empty client name is recorded as such.
    EXPECT_NE(audit.find("\"actor\": \"mcp:\""), std::string::npos) << audit;
  }
}

TEST_F(ServeProgramTest, RepairsItsIndexAsTheCommandsDo) {
  const fs::path root = make_project();
  ASSERT_EQ(cli_.run({"task", "create", "--title", "kept"}, root).exit_code, 0);
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> damage;
    std::string warning;
  };
  const Case cases[] = {
      {"not a database",
       [&](const fs::path& at) {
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
    at = c.damage(at);
    const CliOutcome o = serve({}, at,
                               R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"query":""}}})"
                               "\n");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(o.err.starts_with("warning: ")) << o.err;
    EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    auto reply = json::parse(o.out);
    ASSERT_TRUE(reply.has_value()) << o.out;
    EXPECT_EQ((*reply)["result"]["isError"], false);
    const std::string text = (*reply)["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find("\"kept\""), std::string::npos) << text;
    EXPECT_NE(text.find(fs::canonical(at).string() + "/tasks/T-001.md"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::cli
