/*
 * Runs the milestone create, update, list and read operations against a project on disk and checks
 * both their JSON answers and the Markdown files behind them. Files written by hand set up the
 * update and list cases, while the create test parses the file that the operation itself wrote.
 * Inputs go through the same `ok` and `error` calls throughout, so a refused input is checked by
 * its message.
 */
#include "ops/milestone_ops.h"

#include <gtest/gtest.h>

#include "ops/planning_fixture.h"

namespace corvane {
namespace {

using testing::js;

class MilestoneOpsTest : public testing::PlanningFixture {
 protected:
  // A file that does not parse marks the test failed but does not stop it: the caller gets a
  // default MilestoneFile, so later mismatches may only follow from this first failure.
  MilestoneFile read_milestone(std::string_view id) {
    auto f = parser::read_milestonefile(ctx_->project.dir,
                                        root_ / "milestones" / (std::string(id) + ".md"));
    if (!f) ADD_FAILURE() << f.error().to_string();
    return f.value_or(MilestoneFile{});
  }
  // The id serves as the name too. An empty parent leaves the `parent_id` line out altogether
  // instead of writing an empty value.
  void put_milestone(std::string_view id, std::string_view date, std::string_view parent = "") {
    put(fmt::format("milestones/{}.md", id),
        fmt::format("---\nid: {}\nname: {}\ndate: {}\n{}---\n", id, id, date,
                    parent.empty() ? "" : fmt::format("parent_id: {}\n", parent)));
  }
  // Keeps the order of the answer, so comparisons with it check sorting as well as filtering.
  std::vector<std::string> listed(std::string_view input) {
    std::vector<std::string> ids;
    for (const auto& m : ok("milestone.list", js(input))) ids.push_back(m["id"].get<std::string>());
    return ids;
  }
};

TEST_F(MilestoneOpsTest, CreateStoresTheInputAsGiven) {
  // This test writes no EPIC-404: a parent has to be a well-formed id, not an existing entity.
  json::Value out = ok("milestone.create", js(R"({"name": "Beta", "date": "2024-06-30",
      "parent_id": "EPIC-404", "project": "p", "status": "planned", "description": "d"})"));
  EXPECT_EQ(out["id"], "MS-001");
  MilestoneFile m = read_milestone("MS-001");
  EXPECT_EQ(m.metadata.parent_id, EntityId("EPIC-404"));
  EXPECT_EQ(m.metadata.project, "p");
  EXPECT_EQ(m.metadata.status, "planned");
  EXPECT_EQ(m.metadata.date.to_string(), "2024-06-30");
  EXPECT_EQ(m.metadata.created_at, m.metadata.updated_at);
  EXPECT_EQ(m.body, "");

  // Taken after the successful create, so the comparison at the end covers the refused ones alone.
  const std::string project = text("project.json");
  struct Case {
    std::string input, want;
  };
  // With both fields absent, `name` is the one reported. 2024-02-30 has the right form but is no
  // calendar day, so it must fail too.
  for (const Case& c :
       {Case{R"({"name": "x", "date": "2024-06-30", "parent_id": "has space"})",
             "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
        Case{R"({"date": "2024-06-30"})", "missing field `name`"},
        Case{R"({})", "missing field `name`"},
        Case{R"({"name": "x"})", "missing field `date`"},
        Case{R"({"name": "x", "date": "2024-02-30"})", "serialization error: "}}) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(testing::has_text(error("milestone.create", js(c.input)), c.want));
  }
  EXPECT_EQ(text("project.json"), project);
}

TEST_F(MilestoneOpsTest, UpdateMergesFieldByField) {
  struct Case {
    std::string input;
    std::optional<std::string> description, parent, project, status;
  };
  // A given value wins over its clear flag, a false flag clears nothing, and a null `project`
  // counts as not given, so "p" stays.
  const std::vector<Case> cases = {
      {R"("clear_description": true, "description": "x")", "x", "EPIC-001", "p", "s"},
      {R"("clear_parent_id": true, "clear_project": true)", "d", std::nullopt, std::nullopt, "s"},
      {R"("clear_status": true, "clear_description": false)", "d", "EPIC-001", "p", std::nullopt},
      {R"("parent_id": "T-009", "project": null)", "d", "T-009", "p", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Written anew for each case, so that no case starts from the result of the one before.
    put("milestones/MS-001.md",
        "---\nid: MS-001\nname: N\ndescription: d\ndate: 2024-06-30\nparent_id: EPIC-001\n"
        "project: p\nstatus: s\nowner: ann\n---\nb\n");
    ok("milestone.update", js(R"({"id": "MS-001", )" + c.input + "}"));
    MilestoneFile m = read_milestone("MS-001");
    EXPECT_EQ(m.metadata.description, c.description);
    EXPECT_EQ(m.metadata.parent_id ? std::optional(m.metadata.parent_id->str()) : std::nullopt,
              c.parent);
    EXPECT_EQ(m.metadata.project, c.project);
    EXPECT_EQ(m.metadata.status, c.status);
    // `owner` is no field of the milestone's own; it has to survive the rewrite in `extra`.
    EXPECT_EQ(m.metadata.extra.at("owner"), "ann");
    EXPECT_EQ(m.body, "b\n");
  }
  EXPECT_TRUE(testing::has_text(
      error("milestone.update", js(R"({"id": "MS-001", "parent_id": ".x"})")),
      "id must not start with '.'"));
}

TEST_F(MilestoneOpsTest, ListFiltersByDateAndParent) {
  put_milestone("MS-999", "2024-06-30", "EPIC-001");
  put_milestone("MS-1000", "2024-06-30");
  put_milestone("MS-001", "2024-01-15", "EPIC-002");
  put_milestone("MS-002", "2024-07-01", "EPIC-001");
  put("milestones/MS-003.md", "---\nid: MS-003\nname: no date\n---\n");
  // Ids sort as text, so MS-1000 comes before MS-999. MS-003, which has no date, is left out
  // without failing the call.
  EXPECT_EQ(listed("{}"), (std::vector<std::string>{"MS-001", "MS-002", "MS-1000", "MS-999"}));
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // Both bounds are inclusive, and an empty parent is a filter that matches nothing, not a missing
  // one. An array gives the fields by position: null for `after`, 2024-06-30 for `before`, then
  // the parent. That drops MS-002, dated a day later, and leaves MS-999.
  const std::vector<Case> cases = {
      {R"({"after": "2024-06-30", "before": "2024-06-30"})", {"MS-1000", "MS-999"}},
      {R"({"after": "2024-07-01"})", {"MS-002"}},
      {R"({"before": "2024-06-29"})", {"MS-001"}},
      {R"({"after": "2024-07-01", "before": "2024-01-01"})", {}},
      {R"({"parent_id": "EPIC-001"})", {"MS-002", "MS-999"}},
      {R"({"parent_id": "epic-001"})", {}},
      {R"({"parent_id": ""})", {}},
      {R"([null, "2024-06-30", "EPIC-001"])", {"MS-999"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.input), c.want) << c.input;

  json::Value all = ok("milestone.list", js("{}"));
  EXPECT_EQ(json::to_compact(all[0]),
            fmt::format(R"({{"created_at":null,"date":"2024-01-15","description":null,"extra":{{}},)"
                        R"("id":"MS-001","name":"MS-001","parent_id":"EPIC-002","path":"{}",)"
                        R"("project":null,"status":null,"updated_at":null}})",
                        path_of("milestones/MS-001.md")));
  json::Value one = ok("milestone.read", js(R"({"id": "MS-001"})"));
  // A read carries the same metadata as a list entry, except that `path` moves up beside it.
  json::Value meta = all[0];
  meta.erase("path");
  EXPECT_EQ(one, (json::Value{{"body", ""},
                              {"kind", "milestone"},
                              {"metadata", meta},
                              {"path", path_of("milestones/MS-001.md")}}));
  // The file that the list passed over is an error when asked for by id.
  EXPECT_TRUE(testing::starts_with(error("milestone.read", js(R"({"id": "MS-003"})")),
                                   "parse error in " + path_of("milestones/MS-003.md")));
  // One character over the limit of 64.
  EXPECT_EQ(error("milestone.read", js(fmt::format(R"({{"id": "{}"}})", std::string(65, 'a')))),
            "internal error: invalid id: id must be at most 64 characters");
}

// With no milestone written, the answer is an empty array, not null or an error.
TEST_F(MilestoneOpsTest, ListWithoutAFolder) {
  EXPECT_EQ(ok("milestone.list", js("{}")), json::Value::array());
}

}  // namespace
}  // namespace corvane
