#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/export.h"
#include "cli/commands/project_fields.h"
#include "cli/workspace_args.h"
#include "ops/op_fixture.h"
#include "support/console.h"
#include "support/json.h"
#include "support/store_faults.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::has_text;
using testing::js;
using testing::Resolution;

constexpr std::string_view kMarker = "SECRET";

// The temporary files of atomic writes left anywhere below `dir`.
std::vector<std::string> leftover_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().native().find(".corvane-tmp-") != std::string::npos) {
      out.push_back(e.path().native());
    }
  }
  return out;
}

// The comments, attachments, templates, themes, export output and fields file of a project whose
// folder on the way, or the file itself, is swapped for a link leading out of the project just
// before it is reached, as another process could do between a command's checks and its access:
// nothing outside is read into an answer, and nothing outside is created, changed, renamed or
// removed.
class SwappedFolderTest : public testing::OpFixture,
                          public ::testing::WithParamInterface<Resolution> {
 protected:
  void SetUp() override {
    OpFixture::SetUp();
    if (GetParam() == Resolution::Walk) walk_.emplace();
    ok("task.create", js(R"({"title": "Write"})"));
    ok("comment.add", js(R"({"task_id": "T-001", "body": "mine"})"));
    attachment_ = ok(
        "task.attachment.add",
        js(R"({"task_id": "T-001", "filename": "a.txt", "content_base64": "eA=="})"))["attachment"];
    dir_.write("proj/.corvane/templates/doc/plain.md", "plain\n");
    dir_.write("proj/.corvane/themes/mine.json",
               R"({"id": "mine", "name": "Mine", "version": "1", "base": "dark", "tokens": {}})");
    dir_.write("proj/exports/export.json", "earlier\n");
    dir_.write("proj/notes/fields.json", R"([{"id": "risk", "label": "Risk", "kind": "string"}])");

    // The outside folder holds, under the names a command would reach through the link, files
    // whose contents carry the marker.
    const std::string secret(kMarker);
    dir_.write("outside/T-001.jsonl",
               fmt::format(R"({{"id":"0190a4c8-7d3e-7c1f-8b2a-0123456789ab","task_id":"T-001",)"
                           R"("author":"x","body":"{}","created_at":"2025-03-01T10:00:00Z"}})",
                           secret) +
                   "\n");
    dir_.write(
        "outside/" + fs::path(attachment_["rel_path"].get<std::string>()).filename().native(),
        secret);
    dir_.write("outside/plain.md", "---\nlabel: " + secret + "\n---\n" + secret + "\n");
    dir_.write("outside/readme.md", "---\nlabel: " + secret + "\n---\n" + secret + "\n");
    dir_.write("outside/mine.json", R"({"id": "mine", "name": ")" + secret +
                                        R"(", "version": "1", "base": "dark", "tokens": {}})");
    dir_.write("outside/export.json", secret);
    dir_.write("outside/fields.json",
               R"([{"id": "risk", "label": ")" + secret + R"(", "kind": "string"}])");
  }

  // Moves the folder or file `rel` aside and puts a link leading out of the project in its
  // place: to the outside folder for a folder, to the outside file of the same name for a file.
  void swap(const fs::path& rel) {
    const bool folder = fs::is_directory(fs::symlink_status(root_ / rel));
    fs::rename(root_ / rel, aside(rel));
    if (folder) {
      fs::create_directory_symlink(dir_ / "outside", root_ / rel);
    } else {
      fs::create_symlink(dir_ / "outside" / rel.filename(), root_ / rel);
    }
  }

  // Undoes swap, when it happened, whatever the command left in the entry's place.
  void unswap(const fs::path& rel) {
    if (!fs::exists(fs::symlink_status(aside(rel)))) return;
    fs::remove_all(root_ / rel);
    fs::rename(aside(rel), root_ / rel);
  }

  fs::path aside(const fs::path& rel) const { return dir_ / "aside" / rel.filename(); }

  std::optional<testing::ScopedWalkOnly> walk_;
  json::Value attachment_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, SwappedFolderTest,
                         ::testing::Values(Resolution::Kernel, Resolution::Walk),
                         [](const ::testing::TestParamInfo<Resolution>& p) {
                           return testing::resolution_name(p.param);
                         });

TEST_P(SwappedFolderTest, NothingOutsideIsReadOrChanged) {
  enum class Access { Read, Change };
  struct Case {
    std::string name;
    // The folder or file swapped for a link leading out.
    fs::path swapped;
    // It is swapped just before the first read or change of an entry directly in `in`.
    Access access;
    fs::path in;
    // Runs the command: its answer or its error as text.
    std::function<std::string()> command;
    // Accesses of that kind in `in` let through first, so that the swap comes after the checks.
    int skip = 0;
  };
  auto call = [this](std::string op, json::Value input) {
    return [this, op, input]() -> std::string {
      auto r = run(op, input);
      if (!r) return r.error().to_string();
      return json::to_compact(r->read() ? r->read()->output : r->mutating()->output);
    };
  };
  auto export_out = [this]() -> std::string {
    testing::TestConsole console;
    auto r = cli::cmd::export_project(root_, cli::ExportArgs{"json", root_ / "exports/export.json"},
                                      console.console);
    return r ? console.out.text : r.error().to_string();
  };
  auto update_fields = [this]() -> std::string {
    testing::TestConsole console;
    auto r = cli::cmd::update_fields(root_, cli::UpdateFieldsArgs{root_ / "notes/fields.json"},
                                     cli::OutputMode::Json, console.console);
    // Fields read from outside would show in the project's file rather than in the answer.
    return (r ? console.out.text : r.error().to_string()) +
           testing::read_file(root_ / "project.json");
  };
  const json::Value ids = {{"task_id", "T-001"}, {"attachment_id", attachment_["id"]}};
  fs::create_directories(dir_ / "aside");
  const std::vector<Case> cases = {
      {"comment.list", ".corvane/comments", Access::Read, ".corvane/comments",
       call("comment.list", js(R"({"task_id": "T-001"})"))},
      {"task.activity", ".corvane/comments", Access::Read, ".corvane/comments",
       call("task.activity", js(R"({"task_id": "T-001"})"))},
      {"comment.add", ".corvane/comments", Access::Change, ".corvane/comments",
       call("comment.add", js(R"({"task_id": "T-001", "body": "new"})"))},
      {"task.attachment.read", "attachments/T-001", Access::Read, "attachments/T-001",
       call("task.attachment.read", ids)},
      {"task.attachment.add", "attachments/T-001", Access::Change, "attachments/T-001",
       call("task.attachment.add",
            js(R"({"task_id": "T-001", "filename": "b.txt", "content_base64": "eA=="})"))},
      {"task.attachment.remove", "attachments/T-001", Access::Change, "attachments/T-001",
       call("task.attachment.remove", ids)},
      {"template.list", ".corvane/templates/doc", Access::Read, ".corvane/templates",
       call("template.list", js(R"({"kind": "doc"})"))},
      {"template.instantiate_doc", ".corvane/templates/doc", Access::Read, ".corvane/templates/doc",
       call("template.instantiate_doc",
            js(R"({"template_id": "readme", "rel_path": "new.md", "title": "New"})"))},
      {"theme.read", ".corvane/themes", Access::Read, ".corvane",
       call("theme.read", js(R"({"id": "mine"})"))},
      {"export --out", "exports", Access::Change, "exports", export_out, 1},
      {"project update-fields --file", "notes", Access::Read, "notes", update_fields},
  };
  const std::string stored_file =
      fs::path(attachment_["rel_path"].get<std::string>()).lexically_normal().native();
  const std::vector<Case> file_cases = {
      {"comment.list", ".corvane/comments/T-001.jsonl", Access::Read, ".corvane/comments",
       call("comment.list", js(R"({"task_id": "T-001"})"))},
      {"task.attachment.read", stored_file, Access::Read, "attachments/T-001",
       call("task.attachment.read", ids)},
      {"template.instantiate_doc", ".corvane/templates/doc/readme.md", Access::Read,
       ".corvane/templates/doc",
       call("template.instantiate_doc",
            js(R"({"template_id": "readme", "rel_path": "new.md", "title": "New"})"))},
      {"theme.read", ".corvane/themes/mine.json", Access::Read, ".corvane/themes",
       call("theme.read", js(R"({"id": "mine"})"))},
      {"export --out", "exports/export.json", Access::Change, "exports", export_out, 1},
      {"project update-fields --file", "notes/fields.json", Access::Read, "notes", update_fields},
  };
  std::vector<Case> all = cases;
  all.insert(all.end(), file_cases.begin(), file_cases.end());
  for (const Case& c : all) {
    SCOPED_TRACE(c.name + " with " + c.swapped.native() + " swapped");
    const std::string outside_before = testing::listing(dir_ / "outside");
    bool swapped = false;
    int seen = 0;
    auto maybe_swap = [&](Access access, const fs::path& path) {
      const fs::path abs = path.is_absolute() ? path : root_ / path;
      if (swapped || access != c.access || abs.parent_path() != root_ / c.in) return 0;
      if (seen++ < c.skip) return 0;
      swapped = true;
      swap(c.swapped);
      return 0;
    };
    std::string said;
    {
      testing::ScopedReadOpenHook reads(
          [&](const fs::path& p) { return maybe_swap(Access::Read, p); });
      testing::ScopedParentOpenHook changes(
          [&](const fs::path& p) { maybe_swap(Access::Change, p); });
      said = c.command();
    }
    EXPECT_TRUE(swapped) << "the command never reached the folder";
    unswap(c.swapped);
    EXPECT_FALSE(has_text(said, kMarker)) << said;
    EXPECT_EQ(testing::listing(dir_ / "outside"), outside_before);
    EXPECT_EQ(leftover_temporaries(dir_.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace corvane
