/*
 * Runs the epic operations by name on a project folder and checks the files on disk, the returned
 * JSON and, in places, the index. Epics are seeded through epic.create or as raw front matter, and
 * tasks through add_task, whose first argument is the text that ties a task to an epic's name. Ids
 * are handed out in sequence, so later steps can name EPIC-001 without reading it back. Two tests
 * poison the index lock: deletion then refuses, while listing and reading go on with zero
 * progress.
 */
#include "ops/epic_ops.h"

#include <gtest/gtest.h>

#include "ops/planning_fixture.h"

namespace corvane {
namespace {

using testing::js;

class EpicOpsTest : public testing::PlanningFixture {
 protected:
  // Parses the file itself instead of trusting the operation's output. A parse failure is recorded
  // as non-fatal and an empty EpicFile comes back, so the calling test carries on without touching
  // an error value.
  EpicFile read_epic(std::string_view id) {
    auto f = parser::read_epicfile(ctx_->project.dir, root_ / "epics" / (std::string(id) + ".md"));
    if (!f) ADD_FAILURE() << f.error().to_string();
    return f.value_or(EpicFile{});
  }
};

TEST_F(EpicOpsTest, CreateWritesTheGivenFieldsOnly) {
  ok("epic.create", js(R"({"name": "Only", "ignored": 1})"));
  EpicFile e = read_epic("EPIC-001");
  EXPECT_EQ(e.metadata.name, "Only");
  EXPECT_FALSE(e.metadata.code || e.metadata.description || e.metadata.status || e.metadata.color);
  // Two absent timestamps would compare equal on the next line, so presence has to be settled
  // first.
  ASSERT_TRUE(e.metadata.created_at.has_value());
  EXPECT_EQ(e.metadata.created_at, e.metadata.updated_at);
  EXPECT_TRUE(e.metadata.extra.empty());
  EXPECT_EQ(e.body, "");

  // The same input as an array is read by position: name, code, description, status, color, body.
  ok("epic.create",
     js(R"js(["Full", "CNT", "d", "active", "var(--cat-2)", "# Body\n"])js"));
  e = read_epic("EPIC-002");
  EXPECT_EQ(e.metadata.code, "CNT");
  EXPECT_EQ(e.metadata.description, "d");
  EXPECT_EQ(e.metadata.status, "active");
  EXPECT_EQ(e.metadata.color, "var(--cat-2)");
  EXPECT_EQ(e.body, "# Body\n");
  EXPECT_EQ(db("SELECT name FROM epics WHERE id = 'EPIC-002'"), "'Full'");
}

TEST_F(EpicOpsTest, UpdateClearsBeforeSetting) {
  struct Case {
    // Spliced after a comma into the JSON object, so it must hold at least one member and no outer
    // braces.
    std::string input;  // members after "id"
    std::optional<std::string> code;
    std::optional<std::string> status;
    std::string body;
  };
  // A value beats its own clear flag: clear_code with code "x" ends as "x". A false or null flag
  // clears nothing, a null value leaves the field alone, and an empty body is a real value that
  // empties the text.
  const std::vector<Case> cases = {
      {R"("clear_code": true, "code": "x")", "x", "s", "b\n"},
      {R"("clear_code": true)", std::nullopt, "s", "b\n"},
      {R"("clear_code": false, "clear_status": null)", "C", "s", "b\n"},
      {R"("clear_status": true, "body": "")", "C", std::nullopt, ""},
      {R"("status": "done", "code": null)", "C", "done", "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Rewritten for each case so that no case builds on the one before. The seed has an unknown
    // key, owner, which must survive, and no updated_at, so a value found later came from the
    // update.
    put("epics/EPIC-001.md",
        "---\nid: EPIC-001\nname: N\ncode: C\nstatus: s\ncolor: red\n"
        "created_at: 2024-01-01T00:00:00Z\nowner: ann\n---\nb\n");
    json::Value out = ok("epic.update", js(R"({"id": "EPIC-001", )" + c.input + "}"));
    EXPECT_EQ(out, (json::Value{{"id", "EPIC-001"}, {"path", path_of("epics/EPIC-001.md")}}));
    EpicFile e = read_epic("EPIC-001");
    EXPECT_EQ(e.metadata.code, c.code);
    EXPECT_EQ(e.metadata.status, c.status);
    EXPECT_EQ(e.metadata.color, "red");
    EXPECT_EQ(e.body, c.body);
    EXPECT_EQ(e.metadata.extra.at("owner"), "ann");
    EXPECT_EQ(e.metadata.created_at->to_offset(), "2024-01-01T00:00:00+00:00");
    EXPECT_NE(e.metadata.updated_at, std::nullopt);
  }
}

// Tasks are matched by exact epic name whatever their status. Of the four added, both "Launch"
// tasks count, while "EPIC-001" and "launch" do not, which gives 2.
TEST_F(EpicOpsTest, DeleteCountsTasksByNameBeforeRemoving) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  add_task("Launch", "");
  add_task("Launch", "", "done");
  add_task("EPIC-001", "");
  add_task("launch", "");
  json::Value out = ok("epic.delete", js(R"({"id": "EPIC-001"})"));
  EXPECT_EQ(json::to_compact(out),
            fmt::format(R"({{"affected_task_count":2,"id":"EPIC-001","path":"{}"}})",
                        path_of("epics/EPIC-001.md")));
  EXPECT_TRUE(testing::has_text(text("tasks/T-001.md"), "epic: Launch"));

  // A file that does not parse is still removed, naming no tasks.
  put("epics/EPIC-002.md", "no front matter");
  EXPECT_EQ(ok("epic.delete", js(R"({"id": "EPIC-002"})"))["affected_task_count"], 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "epics/EPIC-002.md"));
}

TEST_F(EpicOpsTest, DeleteKeepsTheEpicWhenTheCountCannotRun) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  // Poisoned after the creation, so the failure belongs to the delete. The count comes before the
  // removal, which is why the file is still there.
  poison_index();
  EXPECT_EQ(error("epic.delete", js(R"({"id": "EPIC-001"})")),
            "internal error: index mutex poisoned: poisoned lock: another task failed inside");
  EXPECT_TRUE(std::filesystem::exists(root_ / "epics/EPIC-001.md"));
}

TEST_F(EpicOpsTest, ListAndReadWithProgress) {
  put("epics/EPIC-010.md", "---\nid: EPIC-010\nname: B\nstatus: done\nowner: ann\n---\nbody\n");
  put("epics/EPIC-002.md",
      "---\nid: EPIC-002\nname: A\ncode: X\nstatus: Done\n"
      "created_at: 2024-05-01T10:00:00.5Z\n---\n");
  put("epics/EPIC-004.md", "no front matter");
  put("epics/EPIC-009.MD", "---\nid: EPIC-009\nname: C\n---\n");
  put("epics/notes.txt", "x");
  put("epics/EPIC-100.md", "---\nid: EPIC-100\nname: C\n---\n");
  // A gets one task of each status, so 1 of 4 is done: 25.0. B gets 15 tasks with one done and
  // then another done, so 2 of 16: 12.5. The task naming EPIC-010 by id adds to neither.
  for (std::string_view status : {"done", "in-progress", "blocked", "todo"}) add_task("A", "", status);
  for (int i = 0; i < 15; ++i) add_task("B", "", i == 0 ? "done" : "todo");
  add_task("B", "", "done");
  add_task("EPIC-010", "", "done");

  json::Value all = ok("epic.list", js("{}"));
  // Six files were written. The one without front matter, the .MD name and the .txt file are left
  // out silently, and the rest come in id order, not in the order written.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "EPIC-002");
  EXPECT_EQ(all[1]["id"], "EPIC-010");
  EXPECT_EQ(all[2]["id"], "EPIC-100");
  EXPECT_EQ(json::to_compact(all[0]),
            fmt::format(R"({{"code":"X","color":null,"created_at":"2024-05-01T10:00:00.500+00:00",)"
                        R"("description":null,"extra":{{}},"id":"EPIC-002","name":"A","path":"{}",)"
                        R"("progress":{{"blocked":1,"done_tasks":1,"in_progress":1,)"
                        R"("progress_pct":25.0,"total_tasks":4}},"status":"Done","updated_at":null}})",
                        path_of("epics/EPIC-002.md")));
  EXPECT_EQ(all[1]["progress"]["total_tasks"], 16);
  EXPECT_EQ(all[1]["progress"]["progress_pct"], 12.5);
  EXPECT_EQ(all[1]["extra"], (json::Value{{"owner", "ann"}}));
  EXPECT_EQ(json::to_compact(all[2]["progress"]),
            R"({"blocked":0,"done_tasks":0,"in_progress":0,"progress_pct":0.0,"total_tasks":0})");

  // The filter is case-sensitive: "Done" on EPIC-002 does not match.
  json::Value done = ok("epic.list", js(R"({"status": "done"})"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["id"], "EPIC-010");
  EXPECT_EQ(ok("epic.list", js(R"([null])")).size(), 3u);

  json::Value one = ok("epic.read", js(R"({"id": "EPIC-010"})"));
  EXPECT_EQ(one["kind"], "epic");
  EXPECT_EQ(one["body"], "body\n");
  EXPECT_EQ(one["path"], path_of("epics/EPIC-010.md"));
  // A list entry is the read metadata with path and progress added, so taking those two away must
  // leave the same object.
  json::Value listed = all[1];
  listed.erase("path");
  listed.erase("progress");
  EXPECT_EQ(one["metadata"], listed);
  EXPECT_EQ(one["progress"], all[1]["progress"]);

  EXPECT_TRUE(testing::starts_with(error("epic.read", js(R"({"id": "EPIC-004"})")),
                                   "parse error in " + path_of("epics/EPIC-004.md")));
  EXPECT_TRUE(testing::starts_with(error("epic.read", js(R"({"id": "EPIC-404"})")),
                                   "filesystem error at " + path_of("epics/EPIC-404.md")));
  EXPECT_EQ(error("epic.read", js(R"({"id": "../x"})")),
            "internal error: invalid id: id must not start with '.'");
  EXPECT_TRUE(testing::has_text(error("epic.read", js("{}")), "missing field `id`"));
  EXPECT_TRUE(testing::has_text(error("epic.list", js("3")), "struct EpicListInput"));
}

TEST_F(EpicOpsTest, ListCountsEachNameExactly) {
  put("epics/EPIC-001.md", "---\nid: EPIC-001\nname: Alpha\n---\n");
  put("epics/EPIC-002.md", "---\nid: EPIC-002\nname: alpha\n---\n");
  put("epics/EPIC-003.md", "---\nid: EPIC-003\nname: Alpha\n---\n");
  // The quotes keep the trailing space, making this a different name from "Alpha" with no tasks of
  // its own.
  put("epics/EPIC-004.md", "---\nid: EPIC-004\nname: 'Alpha '\n---\n");
  add_task("Alpha", "", "done");
  add_task("alpha", "", "in-progress");
  add_task("alpha", "");
  add_task("Beta", "", "done");
  add_task("", "", "done");
  json::Value all = ok("epic.list", js("{}"));
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::string> want = {
      R"({"blocked":0,"done_tasks":1,"in_progress":0,"progress_pct":100.0,"total_tasks":1})",
      R"({"blocked":0,"done_tasks":0,"in_progress":1,"progress_pct":0.0,"total_tasks":2})",
      R"({"blocked":0,"done_tasks":1,"in_progress":0,"progress_pct":100.0,"total_tasks":1})",
      R"({"blocked":0,"done_tasks":0,"in_progress":0,"progress_pct":0.0,"total_tasks":0})",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(all[i]["id"].dump());
    EXPECT_EQ(json::to_compact(all[i]["progress"]), want[i]);
    const std::string name = all[i]["name"].get<std::string>();
    // Ties the list's figures to the single-name helper, so the two cannot drift apart unnoticed.
    EXPECT_EQ(all[i]["progress"], epic_ops::epic_progress(ctx_->index, name));
  }
}

TEST_F(EpicOpsTest, ListWithoutEpicsOrIndex) {
  EXPECT_EQ(ok("epic.list", js("{}")), json::Value::array());
  put("epics/EPIC-001.md", "---\nid: EPIC-001\nname: A\n---\n");
  add_task("A", "", "done");
  poison_index();
  json::Value all = ok("epic.list", js("{}"));
  ASSERT_EQ(all.size(), 1u);
  // One done task exists, yet progress falls back to zeros because the index cannot be used.
  EXPECT_EQ(all[0]["progress"]["total_tasks"], 0);
  EXPECT_EQ(ok("epic.read", js(R"({"id": "EPIC-001"})"))["progress"]["done_tasks"], 0);
}

TEST_F(EpicOpsTest, TaskCountsForOtherCallers) {
  add_task("A", "", "done");
  add_task("A", "", "blocked");
  add_task("A", "");
  const epic_ops::EpicTaskCounts c = epic_ops::count_epic_tasks(ctx_->index, "A");
  // The task added without a status counts in the total alone, so the separate figures add up to
  // 2, not 3.
  EXPECT_EQ(c.total, 3);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.blocked, 1);
  EXPECT_EQ(c.in_progress, 0);
}

}  // namespace
}  // namespace corvane
