#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "ops/op_fixture.h"
#include "support/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::js;
using testing::read_file;

const std::string kNul = "path contains a NUL character";

// A NUL in a path text: the system calls stop at it while the checks, the outputs, the audit
// entry and the index would use the whole text.
class PathNulTest : public testing::OpFixture {
 protected:
  void SetUp() override {
    OpFixture::SetUp();
    dir_.write("proj/docs/a.md", "# A\n");
    dir_.write("proj/docs/sub/b.md", "# B\n");
    dir_.write("proj/.corvane/templates/doc/note.md", "# {{title}}\n");
    dir_.write("proj/.corvane/templates/task/bug.md", "---\ntitle: Bug\n---\n");
    dir_.write("source.txt", "not a picture");
    ok("task.create", js(R"({"title": "T"})"));
    ok("index.rebuild", json::Value::object());
  }

  // Every file and folder below the temp folder (the project and what lies beside it) with its
  // contents; the index database is left to the audit check.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (p.filename().native().starts_with("index.db")) continue;
      out[path_text(p)] = it->is_symlink() ? "<link>" : it->is_directory() ? "<dir>" : read_file(p);
    }
    return out;
  }

  // The error of a call that must be refused because of the NUL in `arg`.
  void expect_nul_refusal(std::string_view op, const json::Value& input, const std::string& arg,
                          bool as_preview) {
    auto r = run(op, input, RunOptions{std::nullopt, as_preview});
    ASSERT_FALSE(r.has_value()) << "answered without refusing";
    EXPECT_EQ(r.error().code(), "FS") << r.error().to_string();
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().cause()->text, kNul);
    // The path named is the whole text given, not the part a system call would have seen.
    EXPECT_TRUE(r.error().path().ends_with(arg)) << ::testing::PrintToString(r.error().path());
  }
};

TEST_F(PathNulTest, EveryPathArgumentIsRefusedAndNothingChanges) {
  const std::string source = path_text(dir_ / "source.txt") + "\0.png"s;
  struct Case {
    std::string op;
    json::Value input;
    std::string arg;  // the argument holding the NUL
  };
  const std::vector<Case> cases = {
      {"doc.read", {{"path", "a.md\0x"s}}, "a.md\0x"s},
      {"doc.update", {{"path", "a.md\0x"s}, {"body", "new"}}, "a.md\0x"s},
      {"doc.delete", {{"path", "a.md\0x"s}}, "a.md\0x"s},
      {"doc.create", {{"rel_path", "c.md\0x"s}}, "c.md\0x"s},
      {"doc.move", {{"from_rel", "a.md\0x"s}, {"to_rel", "c.md"}}, "a.md\0x"s},
      {"doc.move", {{"from_rel", "a.md"}, {"to_rel", "c.md\0x"s}}, "c.md\0x"s},
      {"doc.duplicate", {{"rel_path", "a.md\0x"s}}, "a.md\0x"s},
      {"doc.duplicate", {{"rel_path", "a.md"}, {"to_rel", "c.md\0x"s}}, "c.md\0x"s},
      {"folder.create", {{"rel_path", "..\0/evil"s}}, "..\0/evil"s},
      {"folder.move", {{"from_rel", "..\0"s}, {"to_rel", "moved"}}, "..\0"s},
      {"folder.move", {{"from_rel", "sub"}, {"to_rel", "..\0/x"s}}, "..\0/x"s},
      {"folder.delete", {{"rel_path", "..\0"s}}, "..\0"s},
      {"folder.delete", {{"rel_path", "sub\0x"s}}, "sub\0x"s},
      {"docs.tree", {{"root_rel", "..\0"s}}, "..\0"s},
      {"template.instantiate_doc",
       {{"template_id", "note"}, {"rel_path", "a.md\0x"s}, {"title", "T"}},
       "a.md\0x"s},
      // The source is opened as given; the preview checks its name without reading it.
      {"project.update_image", {{"source_path", source}}, source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + json::to_compact(c.input));
    const auto before = snapshot();
    const std::size_t audited = entries().size();
    expect_nul_refusal(c.op, c.input, c.arg, false);
    // A preview checks its input as the call does.
    expect_nul_refusal(c.op, c.input, c.arg, true);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(entries().size(), audited);
  }
  // The document the cut text names is still indexed.
  EXPECT_EQ(db("SELECT count(*) FROM files_meta WHERE path LIKE '%/docs/a.md'"), "1");
}

// Names that become part of a path are checked by their own rules, which refuse a NUL as well.
TEST_F(PathNulTest, NamesThatFormPathsRefuseANul) {
  struct Case {
    std::string op;
    json::Value input;
    std::string want;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"template.instantiate_task",
       {{"template_id", "bug\0x"s}, {"title", "T"}},
       "internal error: invalid template id: bug"},
      {"template.instantiate_doc",
       {{"template_id", "note\0x"s}, {"rel_path", "n.md"}, {"title", "T"}},
       "internal error: invalid template id: note"},
      {"task.attachment.add",
       {{"task_id", "T-001"}, {"filename", "a.txt\0x"s}, {"content_base64", "eA=="}},
       "internal error: attachment filename contains control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const auto before = snapshot();
    EXPECT_TRUE(testing::starts_with(error(c.op, c.input), c.want));
    EXPECT_EQ(snapshot(), before);
  }
}

// Paths read from the project's own files get the same check as paths given as input.
TEST_F(PathNulTest, PathsReadFromFilesAreRefused) {
  // An attachment whose recorded path is cut at a NUL would read another file.
  auto added = ok(
      "task.attachment.add",
      js(R"({"task_id": "T-001", "filename": "a.txt", "content_base64": "eA=="})"))["attachment"];
  const std::string rel = added["rel_path"].get<std::string>();
  dir_.write("proj/attachments/T-001/other", "other file");
  const std::string task = read_file(task_path("T-001"));
  const std::size_t at = task.find(rel);
  ASSERT_NE(at, std::string::npos) << task;
  const std::string hostile = R"("attachments/T-001/other\0x")";
  const std::string hostile_path = "attachments/T-001/other\0x"s;
  dir_.write("proj/tasks/T-001.md", task.substr(0, at) + hostile + task.substr(at + rel.size()));
  auto read = run("task.attachment.read",
                  json::Value{{"task_id", "T-001"}, {"attachment_id", added["id"]}});
  EXPECT_FALSE(read.has_value()) << json::to_compact(read->read()->output);
  if (!read) {
    EXPECT_EQ(read.error().to_string(), "filesystem error at " + hostile_path + ": " + kNul);
  }

  // project.json naming its picture with a NUL: the file the cut text names is neither read nor
  // removed when the picture is cleared.
  dir_.write("proj/assets/old.png", "old picture");
  Project p = Project::load(root_).value();
  ASSERT_TRUE(p.set_image("assets/old.png\0x"s).has_value());
  ok("project.update_image", json::Value{{"source_path", nullptr}});
  EXPECT_EQ(read_file(root_ / "assets/old.png"), "old picture");
  EXPECT_EQ(Project::load(root_).value().file.image, std::nullopt);
}

}  // namespace
}  // namespace corvane
