#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ops/op_fixture.h"
#include "support/json.h"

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

}  // namespace
}  // namespace corvane
