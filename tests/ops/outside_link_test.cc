#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "ops/mutation.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "support/json.h"
#include "support/store_faults.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::has_text;
using testing::js;
using testing::read_file;

// A cloned repository can carry an entity file that is a link to a file outside the project;
// no reader brings that file's contents in.
class OutsideLinkTest : public testing::OpFixture {
 protected:
  // Moves the project file `rel` outside the project, with `from` renamed `to` in its text, and
  // leaves a link to it in its place.
  void link_out(const std::string& rel, std::string_view from, std::string_view to) {
    std::string text = read_file(root_ / rel);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    const fs::path outside = dir_ / "outside" / rel;
    dir_.write("outside/" + rel, text);
    fs::remove(root_ / rel);
    fs::create_symlink(outside, root_ / rel);
  }
};

TEST_F(OutsideLinkTest, EntityReadersRefuseOrLeaveOutLinkedFiles) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  ok("sprint.create",
     js(R"({"name": "S1", "start_date": "2025-01-01", "end_date": "2025-01-14"})"));
  ok("milestone.create", js(R"({"name": "M1", "date": "2025-02-01"})"));
  ok("task.create", js(R"({"title": "Write", "epic": "Launch"})"));
  const json::Value attachment = ok(
      "task.attachment.add",
      js(R"({"task_id": "T-001", "filename": "a.txt", "content_base64": "eA=="})"))["attachment"];
  link_out("epics/EPIC-001.md", "Launch", "Secret epic");
  link_out("sprints/SP-001.md", "S1", "Secret sprint");
  link_out("milestones/MS-001.md", "M1", "Secret milestone");
  link_out("tasks/T-001.md", "Write", "Secret task");

  struct Case {
    std::string op;
    json::Value input;
    bool refused;  // else answered, without the linked file
  };
  const std::vector<Case> cases = {
      {"epic.read", {{"id", "EPIC-001"}}, true},
      {"epic.activity", {{"epic_id", "EPIC-001"}}, true},
      {"sprint.read", {{"id", "SP-001"}}, true},
      {"milestone.read", {{"id", "MS-001"}}, true},
      {"task.read", {{"id", "T-001"}}, true},
      {"task.activity", {{"task_id", "T-001"}}, true},
      {"task.attachment.read", {{"task_id", "T-001"}, {"attachment_id", attachment["id"]}}, true},
      {"epic.list", json::Value::object(), false},
      {"sprint.list", json::Value::object(), false},
      {"milestone.list", json::Value::object(), false},
      {"task.list_by_epic", {{"epic_name", "Launch"}}, false},
      {"explorer.tree", json::Value::object(), false},
      {"project.export", {{"format", "json"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = run(c.op, c.input);
    if (!r) {
      EXPECT_TRUE(c.refused) << r.error().to_string();
      EXPECT_TRUE(has_text(r.error().to_string(), "path escapes project root"));
      continue;
    }
    const std::string out = json::to_compact(r->read()->output);
    EXPECT_FALSE(c.refused) << out;
    EXPECT_FALSE(has_text(out, "Secret")) << out;
  }
}

// Another process may swap a file or a folder of the project for a link leading out between the
// checks of a command and its use of the path. Here the entry is swapped at that very moment:
// just before the file is opened for reading, or just before it is written or removed. Nothing
// outside is read into the answer, and nothing there is created, changed, renamed or removed.
TEST_F(OutsideLinkTest, EntriesSwappedForLinksOutJustBeforeUseLeadNowhere) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  ok("sprint.create",
     js(R"({"name": "S1", "start_date": "2025-01-01", "end_date": "2025-01-14"})"));
  ok("milestone.create", js(R"({"name": "M1", "date": "2025-02-01"})"));
  ok("task.create", js(R"({"title": "Write", "epic": "Launch"})"));
  dir_.write("proj/docs/guide.md", "# Guide\n");
  const std::vector<std::pair<std::string, mutation::IndexKind>> files = {
      {"tasks/T-001.md", mutation::IndexKind::Task},
      {"epics/EPIC-001.md", mutation::IndexKind::Epic},
      {"sprints/SP-001.md", mutation::IndexKind::Sprint},
      {"milestones/MS-001.md", mutation::IndexKind::Milestone},
      {"docs/guide.md", mutation::IndexKind::Doc}};
  // The outside copies name the marker where the project's files name their entity.
  const fs::path outside = dir_ / "outside";
  const std::pair<std::string_view, std::string_view> renames[] = {
      {"title: Write", "title: MARKER"},
      {"name: Launch", "name: MARKER"},
      {"name: S1", "name: MARKER"},
      {"name: M1", "name: MARKER"},
      {"# Guide", "# MARKER"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string text = read_file(root_ / files[i].first);
    const std::size_t at = text.find(renames[i].first);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, renames[i].first.size(), renames[i].second);
    dir_.write("outside/" + files[i].first, text);
  }
  const std::string task_text = read_file(root_ / "tasks/T-001.md");
  // The project's picture, and one outside where a link to the outside assets would lead.
  ok("project.update_image", {{"source_path", path_text(dir_.write("photo.png", "png-1"))}});
  dir_.write("outside/assets/project-image.png", "MARKER");
  const std::string jpg = path_text(dir_.write("photo.jpg", "jpg-2"));

  struct Case {
    std::string op;  // "undo <op>" runs the op's undo with `input` as its record
    json::Value input;
    std::string entry;    // swapped for a link to its outside copy
    std::string trigger;  // swapped as this file is opened for reading; else as the first folder
                          // is opened for a change
  };
  const std::string t1 = path_text(root_ / "tasks/T-001.md");
  const std::vector<Case> cases = {
      {"task.read", {{"id", "T-001"}}, "tasks", "tasks/T-001.md"},
      {"task.read", {{"id", "T-001"}}, "tasks/T-001.md", "tasks/T-001.md"},
      {"task.activity", {{"task_id", "T-001"}}, "tasks", "tasks/T-001.md"},
      {"task.list_by_epic", {{"epic_name", "Launch"}}, "tasks", "tasks/T-001.md"},
      {"epic.read", {{"id", "EPIC-001"}}, "epics", "epics/EPIC-001.md"},
      {"epic.list", json::Value::object(), "epics/EPIC-001.md", "epics/EPIC-001.md"},
      {"epic.activity", {{"epic_id", "EPIC-001"}}, "tasks", "tasks/T-001.md"},
      {"sprint.list", json::Value::object(), "sprints", "sprints/SP-001.md"},
      {"sprint.read", {{"id", "SP-001"}}, "sprints/SP-001.md", "sprints/SP-001.md"},
      {"milestone.read", {{"id", "MS-001"}}, "milestones", "milestones/MS-001.md"},
      {"milestone.list", json::Value::object(), "milestones", "milestones/MS-001.md"},
      {"doc.read", {{"path", "guide.md"}}, "docs", "docs/guide.md"},
      {"task.create", {{"title", "New"}}, "tasks", ""},
      {"task.update", {{"id", "T-001"}, {"title", "Changed"}}, "tasks", ""},
      {"task.update", {{"id", "T-001"}, {"title", "Changed"}}, "tasks/T-001.md", ""},
      {"task.delete", {{"id", "T-001"}}, "tasks", ""},
      {"task.delete", {{"id", "T-001"}}, "tasks/T-001.md", ""},
      {"checklist.add", {{"task_id", "T-001"}, {"text", "x"}}, "tasks", ""},
      {"epic.update", {{"id", "EPIC-001"}, {"name", "Renamed"}}, "epics", ""},
      {"sprint.delete", {{"id", "SP-001"}}, "sprints", ""},
      {"milestone.create", {{"name", "M2"}, {"date", "2025-03-01"}}, "milestones", ""},
      {"doc.update", {{"path", "guide.md"}, {"body", "new"}}, "docs", ""},
      {"doc.delete", {{"path", "guide.md"}}, "docs", ""},
      {"undo task.delete",
       {{"path", path_text(root_ / "tasks/T-009.md")}, {"before", task_text}},
       "tasks",
       ""},
      {"undo task.create", {{"path", t1}}, "tasks", ""},
      {"project.update_image", {{"source_path", jpg}}, "assets", ""},
  };

  const fs::path aside = dir_ / "aside";
  for (const testing::Resolution resolution :
       {testing::Resolution::Kernel, testing::Resolution::Walk}) {
    std::optional<testing::ScopedWalkOnly> walk_only;
    if (resolution == testing::Resolution::Walk) walk_only.emplace();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(testing::resolution_name(resolution)) + " " + c.op + " " + c.entry);
      const std::string before = testing::listing(outside);
      bool swapped = false;
      auto swap = [&] {
        if (swapped) return;
        swapped = true;
        fs::rename(root_ / c.entry, aside);
        fs::create_symlink(outside / c.entry, root_ / c.entry);
      };
      std::string answer;
      {
        testing::ScopedReadOpenHook on_read([&](const fs::path& p) {
          if (!c.trigger.empty() && p == root_ / c.trigger) swap();
          return 0;
        });
        testing::ScopedParentOpenHook on_change([&](const fs::path&) {
          if (c.trigger.empty()) swap();
        });
        if (c.op.starts_with("undo ")) {
          const Status undone =
              registry_.get(c.op.substr(5))->undo(*ctx_, json::to_compact(c.input));
          if (!undone) answer = undone.error().to_string();
        } else {
          auto r = run(c.op, c.input);
          answer = !r ? r.error().to_string()
                      : json::to_compact(r->mutating() ? r->mutating()->output : r->read()->output);
        }
      }
      EXPECT_TRUE(swapped);
      EXPECT_FALSE(has_text(answer, "MARKER")) << answer;
      EXPECT_EQ(testing::listing(outside), before);
      // Whatever is in the entry's place now (the link, or a file written over it) goes, and the
      // entry comes back; so does the index.
      if (swapped) {
        fs::remove(root_ / c.entry);
        fs::rename(aside, root_ / c.entry);
      }
      for (const auto& [rel, kind] : files) {
        ASSERT_TRUE(mutation::reindex(*ctx_, kind, root_ / rel).has_value());
      }
    }
  }
}

}  // namespace
}  // namespace corvane
