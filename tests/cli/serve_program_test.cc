#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::cli
