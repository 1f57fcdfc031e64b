/*
 * Runs the schema tool in-process against temporary workspace roots and checks its exit code, both
 * output streams and the files it leaves. Without arguments the tool writes the contract's schemas
 * under docs/spec/schemas; with --check it compares them and changes nothing. Tests therefore
 * write first, damage the result where needed and then check. Code 0 means success, 1 drift or a
 * file error, and 2 a usage error.
 */
#include "schema/opsmith.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "schema/export.h"
#include "support/temp_dir.h"

namespace corvane::opsmith {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Puts the program name in front, as in a real argument list, so callers pass just the options.
// The root is given directly, which keeps the real source tree out of these runs.
Outcome run_on(const fs::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), "opsmith");
  std::ostringstream out, err;
  const int code = run(args, root, out, err);
  return {code, out.str(), err.str()};
}

std::string schemas(const TempDir& root) { return (root.path() / "docs/spec/schemas").string(); }

TEST(Opsmith, WorkspaceRootIsTheSourceRoot) {
  EXPECT_EQ(workspace_root(), fs::path(CORVANE_SOURCE_DIR));
}

TEST(Opsmith, WorkspaceRootPrefersTheMarkerFileThenFallsBackOnThePathText) {
  TempDir tmp;
  tmp.write("w/pnpm-workspace.yaml", "");
  // The start lies four levels below the marker. Going by path text alone would take off three
  // parts and end at w/a, so the result w proves that the marker was found.
  fs::create_directories(tmp / "w/a/b/c/d");
  EXPECT_EQ(workspace_root_from(tmp / "w/a/b/c/d"), tmp / "w");
  // A folder of the marker's name does not count.
  fs::create_directories(tmp / "x/pnpm-workspace.yaml");
  EXPECT_EQ(workspace_root_from(tmp / "x/a/b/c"), tmp / "x");
  // Nothing exists here, so the last three parts, start, dir and here, are dropped. A shorter path
  // stops at the root instead of failing.
  EXPECT_EQ(workspace_root_from("/no/such/start/dir/here"), fs::path("/no/such"));
  EXPECT_EQ(workspace_root_from("/a"), fs::path("/"));
  EXPECT_EQ(workspace_root_from("/"), fs::path("/"));
}

TEST(Opsmith, WritesThenChecksInSync) {
  TempDir root;
  const auto contract = schema::build_contract();
  // Taken from a contract built here, so the expected messages follow when types or operations are
  // added.
  const std::string counts = fmt::format("{} types, {} operations", contract.types.size(),
                                         contract.operations.size());

  Outcome w = run_on(root.path(), {});
  ASSERT_EQ(w.code, 0) << w.err;
  EXPECT_EQ(w.out, fmt::format("wrote {} type schemas + {} operation schemas + openapi.json to {}\n",
                               contract.types.size(), contract.operations.size(), schemas(root)));
  EXPECT_TRUE(fs::is_regular_file(root / "docs/spec/schemas/operations/task_create.schema.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "docs/spec/schemas/types/ProjectFile.schema.json"));
  const std::string first = testing::read_file(root / "docs/spec/schemas/openapi.json");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check"}, {"--check", "--check"}}) {
    Outcome c = run_on(root.path(), args);
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out, "schemas in sync: " + counts + "\n");
    EXPECT_EQ(c.err, "");
  }
  Outcome again = run_on(root.path(), {});
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(again.out.starts_with("wrote "));
  // Writing over existing files must give the same bytes, or an unchanged contract would show up
  // as a difference.
  EXPECT_EQ(testing::read_file(root / "docs/spec/schemas/openapi.json"), first);
}

// Help and a usage error write nothing, whatever else the command line holds.
TEST(Opsmith, HelpAndUnknownArgumentsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // The start of standard output and of standard error.
    std::string out, err;
  };
  // The first help flag or unknown argument decides: "--check --help" prints help, but in "--check
  // x --help" the x comes first and is an error. The flag must match exactly, so another letter
  // case or an attached value is unknown.
  const Case cases[] = {
      {{"--help"}, 0, "Writes the operations contract", ""},
      {{"-h", "--check"}, 0, "Writes the operations contract", ""},
      {{"--check", "--help"}, 0, "Writes the operations contract", ""},
      {{"--verbose"},
       2,
       "",
       "error: unexpected argument '--verbose' found\n\nUsage: opsmith [OPTIONS]\n\nFor more "
       "information, try '--help'.\n"},
      {{"--CHECK"}, 2, "", "error: unexpected argument '--CHECK' found\n"},
      {{"--check=1"}, 2, "", "error: unexpected argument '--check=1' found\n"},
      {{"x", "--check"}, 2, "", "error: unexpected argument 'x' found\n"},
      {{"--check", "x", "--help"}, 2, "", "error: unexpected argument 'x' found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    TempDir root;
    Outcome o = run_on(root.path(), c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
    // An empty expected start matches any text, so the check above says nothing for a stream that
    // should stay silent. Comparing emptiness covers that.
    EXPECT_EQ(o.out.empty(), c.out.empty()) << o.out;
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    EXPECT_EQ(o.err.empty(), c.err.empty()) << o.err;
    EXPECT_FALSE(fs::exists(root / "docs"));
  }
  // The unnamed TempDir lives until the end of this statement, which is long enough for the run.
  // The returned texts do not depend on it.
  Outcome help = run_on(TempDir().path(), {"--help"});
  EXPECT_TRUE(help.out.find("\nUsage: opsmith [OPTIONS]\n") != std::string::npos) << help.out;
  EXPECT_TRUE(help.out.find("--check") != std::string::npos) << help.out;
}

TEST(Opsmith, CheckReportsDriftInVisitingOrder) {
  TempDir root;
  ASSERT_EQ(run_on(root.path(), {}).code, 0);
  const fs::path dir = root / "docs/spec/schemas";

  // One changed byte, a missing file, and a stale extra file that is never reported.
  std::string text = testing::read_file(dir / "types/Counters.schema.json");
  // The last byte is the closing line feed, so a difference in white space alone counts as drift.
  text.back() = ' ';
  root.write("docs/spec/schemas/types/Counters.schema.json", text);
  fs::remove(dir / "openapi.json");
  root.write("docs/spec/schemas/operations/gone_op.schema.json", "{}\n");

  Outcome c = run_on(root.path(), {"--check"});
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  // Two files are counted although three were touched: the check goes through what the contract
  // expects and does not look for extra files. Types come before openapi.json.
  EXPECT_EQ(c.err, fmt::format("schema drift detected:\n  internal error: schema drift in 2 file(s): "
                               "{}/types/Counters.schema.json, {}/openapi.json\n\n"
                               "Run `cmake --build --preset dev --target schemas` to regenerate.\n",
                               dir.string(), dir.string()));
}

TEST(Opsmith, CheckWithoutFolderCountsEveryFileAndAFolderInPlaceOfAFileIsAnError) {
  TempDir root;
  const auto contract = schema::build_contract();
  Outcome c = run_on(root.path(), {"--check"});
  EXPECT_EQ(c.code, 1);
  // A missing folder counts as missing files, not as a read error. The extra one is openapi.json:
  // 45 types and 60 operations make 106.
  EXPECT_NE(c.err.find(fmt::format("schema drift in {} file(s): ",
                                   contract.types.size() + contract.operations.size() + 1)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root / "docs"));

  ASSERT_EQ(run_on(root.path(), {}).code, 0);
  const fs::path file = root / "docs/spec/schemas/types/Comment.schema.json";
  fs::remove(file);
  // A path that exists but cannot be read as a file is not drift. The tool reports the file error
  // under the same heading, with no count, and still returns 1.
  fs::create_directory(file);
  c = run_on(root.path(), {"--check"});
  EXPECT_EQ(c.code, 1);
  EXPECT_TRUE(c.err.starts_with("schema drift detected:\n  filesystem error at " + file.string() + ": "))
      << c.err;
}

TEST(Opsmith, WriteFailuresAreReported) {
  TempDir root;
  // A file at docs/spec blocks the output folder itself, so the run stops at the first step, with
  // its own message.
  root.write("docs/spec", "a file where a folder belongs");
  Outcome w = run_on(root.path(), {});
  EXPECT_EQ(w.code, 1);
  EXPECT_TRUE(w.err.starts_with("failed to create " + schemas(root) + ": ")) << w.err;

  TempDir other;
  // Here the output folder exists and the obstacle is one level deeper, so creating it succeeds
  // and the later writing step reports the error with the path of the subfolder.
  other.write("docs/spec/schemas/types", "a file where a folder belongs");
  w = run_on(other.path(), {});
  EXPECT_EQ(w.code, 1);
  EXPECT_TRUE(w.err.starts_with("write failed: filesystem error at " + schemas(other) + "/types: "))
      << w.err;
}

}  // namespace
}  // namespace corvane::opsmith
