/*
 * Runs the document, search and graph commands against two Markdown files and two tasks, and
 * compares what they print with what is on disk afterwards. The fixture writes the documents
 * before the project is initialised, then creates the tasks, whose tag and dependency give the
 * graph its edges. Many checks look at a command twice, as JSON through ok() and as terminal text
 * through run(). Expected titles, bodies, diffs and search hits follow from the two text
 * constants, so a change to either constant reaches several tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/json.h"
#include "support/cli_process.h"
#include "support/cli_project.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::js;
using testing::read_file;
using testing::Stdout;

// Without front matter the title comes from the heading, the metadata is null and the body is the
// whole file.
constexpr const char* kGuide = "# Login guide\n\nHow to log in.\nThen log out.\n";
// Here the title comes from the front matter, and the body is only what follows the second "---".
constexpr const char* kNote = "---\nid: R-1\ntitle: Release note\nstatus: done\n---\nShipped.\n";

// The document, search and graph commands on a small project: two documents, indexed by init,
// and two tasks, the second depending on the first.
class DocProgramTest : public testing::CliProjectTest {
 protected:
  void SetUp() override {
    // Init indexes the documents it finds, so they have to be written before the base set-up runs.
    // The directory must be the one the base fixture uses as its project, because doc() looks
    // below root_.
    const fs::path proj = work_ / "proj";
    fs::create_directories(proj / "docs/notes");
    std::ofstream(proj / "docs/guide.md") << kGuide;
    std::ofstream(proj / "docs/notes/release.md") << kNote;
    CliProjectTest::SetUp();
    // The order gives the identifiers: this task becomes T-001, which the next one names as its
    // dependency.
    ok({"task", "create", "--title", "Login form", "--tag", "ui"});
    ok({"task", "create", "--title", "Logout", "--depends-on", "T-001"});
  }

  fs::path doc(const char* rel) const { return root_ / "docs" / rel; }
};

TEST_F(DocProgramTest, ShowGivesTheWholeRead) {
  const json::Value guide = ok({"doc", "show", "guide.md"});
  EXPECT_EQ(guide, (json::Value{{"kind", "doc"},
                                {"path", doc("guide.md").string()},
                                {"rel_path", "guide.md"},
                                {"title", "Login guide"},
                                {"metadata", nullptr},
                                {"body", kGuide}}));
  const json::Value note = ok({"doc", "show", "notes/release.md"});
  EXPECT_EQ(note["metadata"]["id"], "R-1");
  EXPECT_EQ(note["metadata"]["status"], "done");

  const CliOutcome human = run({"doc", "show", "notes/release.md"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // The title is printed in bold and the path dimmed, each followed by a reset.
  EXPECT_TRUE(human.out.starts_with("\x1b[1mRelease note\x1b[0m\n\x1b[2m" +
                                    doc("notes/release.md").string() + "\x1b[0m\n"))
      << human.out;
  // The body's own line break is followed by one more, so the output ends with an empty line.
  EXPECT_TRUE(human.out.ends_with("\nShipped.\n\n")) << human.out;
}

TEST_F(DocProgramTest, ShowReportsEveryUnreadableDocumentAsNotFound) {
  fs::create_directories(doc("folder.md"));
  // An absent file, a path leading out of the docs folder, an absolute path and a directory with a
  // document's name get the same answer, which does not tell the reader which of these it was.
  for (const char* rel : {"missing.md", "../project.json", "/etc/passwd", "folder.md"}) {
    SCOPED_TRACE(rel);
    const CliOutcome o = run({"doc", "show", rel});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(o.err, std::string("error: not found: doc ") + rel + "\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(DocProgramTest, UpdateReplacesTheBodyAndKeepsTheFrontMatter) {
  json::Value out = ok({"doc", "update", "notes/release.md", "--body", "Shipped twice.\n"});
  EXPECT_EQ(out["output"], (json::Value{{"path", doc("notes/release.md").string()},
                                        {"rel_path", "notes/release.md"}}));
  EXPECT_EQ(out["audit_id"], audit_entries()[0].id);
  // The front matter is kept byte for byte; only the text after the closing "---" changes.
  EXPECT_EQ(read_file(doc("notes/release.md")),
            "---\nid: R-1\ntitle: Release note\nstatus: done\n---\nShipped twice.\n");
  // An empty body is sent as typed.
  ok({"doc", "update", "notes/release.md", "--body", ""});
  EXPECT_EQ(read_file(doc("notes/release.md")),
            "---\nid: R-1\ntitle: Release note\nstatus: done\n---\n");

  const CliOutcome human = run({"doc", "update", "guide.md", "--body", "Short.\n"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("ok (" + audit_entries()[0].id + ")\n{\n")) << human.out;
  // The guide has no front matter, so the new body becomes the entire file.
  EXPECT_EQ(read_file(doc("guide.md")), "Short.\n");
}

TEST_F(DocProgramTest, PreviewsShowTheDiffAndWriteNothing) {
  const std::string path = doc("guide.md").string();
  const std::string header = "--- a/" + path + "\n+++ b/" + path + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The diff has no hunk header. Unchanged lines start with a space, so the guide's blank second
  // line shows as a single space. The update replaces one of four lines, giving one "-" and one
  // "+"; the deletion marks all four with "-".
  const Case cases[] = {
      {{"doc", "update", "guide.md", "--body", "# Login guide\n\nHow to sign in.\nThen log out.\n",
        "--preview"},
       header + " # Login guide\n \n-How to log in.\n+How to sign in.\n Then log out.\n"},
      {{"doc", "delete", "guide.md", "--preview"},
       header + "-# Login guide\n-\n-How to log in.\n-Then log out.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const CliOutcome o = run(c.args, Stdout::Terminal);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
    // The same preview runs a second time for JSON; finding the old text in "before" also shows
    // that the first run changed nothing.
    const json::Value preview = ok(c.args);
    ASSERT_EQ(preview["changes"].size(), 1u);
    EXPECT_EQ(preview["changes"][0]["path"], path);
    EXPECT_EQ(preview["changes"][0]["before"], kGuide);
  }
  EXPECT_EQ(read_file(doc("guide.md")), kGuide);
  // Only the two task creations were recorded.
  EXPECT_EQ(audit_entries().size(), 2u);
}

TEST_F(DocProgramTest, DeleteRemovesTheDocumentFromDiskAndSearch) {
  // The hit must exist first, or the empty result after the deletion would prove nothing.
  ASSERT_EQ(ok({"search", "guide"}).size(), 1u);
  const json::Value out = ok({"doc", "delete", "guide.md"});
  EXPECT_EQ(out["output"]["rel_path"], "guide.md");
  EXPECT_FALSE(fs::exists(doc("guide.md")));
  EXPECT_EQ(ok({"search", "guide"}), json::Value::array());
  // Showing the missing document gives code 3, while the changing commands below give code 4.
  EXPECT_EQ(run({"doc", "show", "guide.md"}).exit_code, 3);

  // Changing a document that is not there is the operation's file-system error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doc", "delete", "guide.md"},
        std::vector<std::string>{"doc", "update", "guide.md", "--body", "x"}}) {
    SCOPED_TRACE(args[1]);
    const CliOutcome o = run(args);
    EXPECT_EQ(o.exit_code, 4);
    EXPECT_TRUE(o.err.starts_with("error: filesystem error at ")) << o.err;
  }
}

TEST_F(DocProgramTest, SearchFindsTasksAndDocuments) {
  // Takes the words by value because it puts "search" in front of them. The result is sorted, so
  // the ranking of the hits is not part of the check.
  auto ids = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "search");
    std::vector<std::string> out;
    // Document hits have no identifier: they are told apart by their titles.
    for (const json::Value& hit : ok(args)) {
      out.push_back(hit["kind"].get<std::string>() + ":" + hit["title"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    V want;
  };
  // Matching ignores case, and "shipped" is found in a document's body although its title lacks
  // the word.
  const Case cases[] = {
      {{"login"}, V{"doc:Login guide", "task:Login form"}},
      {{"login", "--include-docs", "false"}, V{"task:Login form"}},
      {{"shipped"}, V{"doc:Release note"}},
      {{"nothing-matches-this"}, V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ids(c.args), c.want);
  }
  // The operation bounds the limit: 0 gives at most one hit.
  EXPECT_EQ(ok({"search", "log", "--limit", "0"}).size(), 1u);
  // An empty query gives both tasks rather than nothing.
  EXPECT_EQ(ok({"search", "", "--include-docs", "false"}).size(), 2u);

  const CliOutcome table = run({"search", "login"}, Stdout::Terminal);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  for (const char* text : {"ID", "T-001", "Login form", "Login guide"}) {
    EXPECT_NE(table.out.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(table.out.ends_with("┘\n")) << table.out;
  // A search without hits still prints the table's header and frame, unlike the comment list,
  // which prints nothing.
  const CliOutcome none = run({"search", "nothing-matches-this"}, Stdout::Terminal);
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.out.find("ID"), std::string::npos);
  EXPECT_TRUE(none.out.ends_with("┘\n")) << none.out;
  EXPECT_EQ(run({"search", "nothing-matches-this"}).out, "[]\n");
}

TEST_F(DocProgramTest, GraphInBothModes) {
  const json::Value whole = ok({"graph"});
  ASSERT_TRUE(whole["nodes"].is_array());
  std::vector<std::string> nodes;
  for (const json::Value& n : whole["nodes"]) nodes.push_back(n["id"]);
  const std::string guide = doc("guide.md").string();
  const std::string note = doc("notes/release.md").string();
  // Tasks come first, then documents, then tags. A document's node is identified by its full path,
  // a tag's by "tag:" and its name.
  EXPECT_EQ(nodes, (std::vector<std::string>{"T-001", "T-002", guide, note, "tag:ui"}));

  const CliOutcome human = run({"graph"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // The two edges are the dependency of T-002 on T-001 and the tag of T-001.
  EXPECT_EQ(human.out,
            "\x1b[1mgraph:\x1b[0m 5 nodes \u00b7 2 edges\n"
            "\n"
            "  \x1b[36mtask\x1b[39m \x1b[2mT-001\x1b[0m  Login form\n"
            "  \x1b[36mtask\x1b[39m \x1b[2mT-002\x1b[0m  Logout\n"
            "  \x1b[36mdoc\x1b[39m \x1b[2m" + guide + "\x1b[0m  Login guide\n"
            "  \x1b[36mdoc\x1b[39m \x1b[2m" + note + "\x1b[0m  Release note\n"
            "  \x1b[36mtag\x1b[39m \x1b[2mtag:ui\x1b[0m  #ui\n");

  // Around a node: depth 1 of T-002 reaches the task it depends on, not the tag beyond it.
  std::vector<std::string> near;
  const json::Value focused = ok({"graph", "--focus", "T-002", "--depth", "1"});
  for (const json::Value& n : focused["nodes"]) {
    near.push_back(n["id"]);
  }
  std::sort(near.begin(), near.end());
  EXPECT_EQ(near, (std::vector<std::string>{"T-001", "T-002"}));
  // A depth without a focus changes nothing.
  EXPECT_EQ(ok({"graph", "--depth", "1"}), whole);
}

TEST_F(DocProgramTest, GraphOfAnEmptyProjectAndCommandsOutsideOne) {
  // A second directory is needed because the fixture's own project already has documents and
  // tasks.
  testing::TempDir other;
  ASSERT_EQ(cli_.run({"init", ".", "--name", "Empty"}, other.path()).exit_code, 0);
  const CliOutcome empty = cli_.run({"graph"}, other.path(), Stdout::Terminal);
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // The empty line after the heading is printed even when no node follows.
  EXPECT_EQ(empty.out, "\x1b[1mgraph:\x1b[0m 0 nodes \u00b7 0 edges\n\n");

  testing::TempDir nowhere;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"graph"}, std::vector<std::string>{"search", "x"},
        std::vector<std::string>{"doc", "show", "a.md"},
        std::vector<std::string>{"doc", "delete", "a.md"}}) {
    SCOPED_TRACE(args[0]);
    const CliOutcome o = cli_.run(args, nowhere.path());
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_TRUE(o.err.starts_with("error: no project found at ")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// A task or document kept private stays so: an update replaces the file with one of the same
// permissions, whatever the umask gives a new file.
TEST_F(DocProgramTest, UpdatesKeepTheModeOfThePrivateFile) {
  // umask() returns the previous mask, which is put back when the scope ends, also when an ASSERT
  // leaves the test early. The mask belongs to the whole process, so later tests would otherwise
  // inherit it.
  struct UmaskKept {
    mode_t mask;
    ~UmaskKept() { ::umask(mask); }
  } kept{::umask(022)};
  const std::pair<fs::path, std::vector<std::string>> cases[] = {
      {root_ / "tasks/T-001.md", {"task", "update", "T-001", "--title", "Login page"}},
      {doc("guide.md"), {"doc", "update", "guide.md", "--body", "Shorter.\n"}},
  };
  for (const auto& [file, update] : cases) {
    SCOPED_TRACE(file.string());
    // 0600 differs from the 0644 that this umask gives a new file, so a replacement made with
    // default permissions would be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string before = read_file(file);
    ok(update);
    // Shows that the file was really rewritten; an untouched file would keep its mode anyway.
    EXPECT_NE(read_file(file), before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // A new file gets what the umask leaves.
  ok({"task", "create", "--title", "Fresh"});
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "tasks/T-003.md").c_str(), &st), 0);
  // 0666 without the bits of 022 is 0644. The file is T-003 because the fixture created two tasks.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace corvane::cli
