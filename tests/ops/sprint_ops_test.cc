/*
 * Exercises the sprint operations at two levels. The day arithmetic is called directly with fixed
 * dates, while create, update, delete, list and read are run by operation name with JSON input
 * against a fixture project on disk. Results are checked in the returned JSON and error text, and
 * where an operation writes or must not write, in the sprint files too. Some sprint files are
 * written by hand, so that states the create operation would refuse, such as missing dates, can be
 * tested.
 */
#include "ops/sprint_ops.h"

#include <gtest/gtest.h>

#include "ops/planning_fixture.h"

namespace corvane {
namespace {

using testing::js;

// Unwraps the parse result unchecked, so pass only well-formed dates.
Date d(std::string_view text) { return Date::parse(text).value(); }

// Both end dates count, so May 1 to May 14 is 14 days and May 7 is day 7, or 50.0 percent. The day
// stays within 1 and the total outside the range, which is why a sprint not yet started already
// shows 1/14, or 7.1. The 16-day row pins rounding: 1/16 is 6.25 and must give 6.3. With reversed
// dates the total falls back to 1, and a day between them is both overdue and not started.
TEST(SprintProgress, DayArithmeticAroundTheDates) {
  struct Case {
    std::string start, end, today;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01", "2024-05-14", "2024-04-20",
       R"({"day":1,"is_active":false,"is_overdue":false,"not_started":true,"progress_pct":7.1,"total_days":14})"},
      {"2024-05-01", "2024-05-14", "2024-05-01",
       R"({"day":1,"is_active":true,"is_overdue":false,"not_started":false,"progress_pct":7.1,"total_days":14})"},
      {"2024-05-01", "2024-05-14", "2024-05-07",
       R"({"day":7,"is_active":true,"is_overdue":false,"not_started":false,"progress_pct":50.0,"total_days":14})"},
      {"2024-05-01", "2024-05-14", "2024-05-14",
       R"({"day":14,"is_active":true,"is_overdue":false,"not_started":false,"progress_pct":100.0,"total_days":14})"},
      {"2024-05-01", "2024-05-14", "2024-06-01",
       R"({"day":14,"is_active":false,"is_overdue":true,"not_started":false,"progress_pct":100.0,"total_days":14})"},
      {"2024-05-01", "2024-05-01", "2024-05-01",
       R"({"day":1,"is_active":true,"is_overdue":false,"not_started":false,"progress_pct":100.0,"total_days":1})"},
      {"2024-05-01", "2024-05-16", "2024-05-01",
       R"({"day":1,"is_active":true,"is_overdue":false,"not_started":false,"progress_pct":6.3,"total_days":16})"},
      {"2024-05-10", "2024-05-01", "2024-05-05",
       R"({"day":1,"is_active":false,"is_overdue":true,"not_started":true,"progress_pct":100.0,"total_days":1})"},
      // Across a month and a leap day.
      {"2024-02-28", "2024-03-01", "2024-03-01",
       R"({"day":3,"is_active":true,"is_overdue":false,"not_started":false,"progress_pct":100.0,"total_days":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.end + " " + c.today);
    // Comparing the serialized text also pins the set of keys and the one-decimal form of the
    // percentage.
    EXPECT_EQ(json::to_compact(sprint_ops::sprint_progress(d(c.start), d(c.end), d(c.today))),
              c.want);
  }
}

class SprintOpsTest : public testing::PlanningFixture {
 protected:
  // Parses the file straight from disk. A parse failure is recorded against the test, and an empty
  // sprint is returned so the caller can carry on.
  SprintFile read_sprint(std::string_view id) {
    auto f =
        parser::read_sprintfile(ctx_->project.dir, root_ / "sprints" / (std::string(id) + ".md"));
    if (!f) ADD_FAILURE() << f.error().to_string();
    return f.value_or(SprintFile{});
  }
  // Writes the file without going through sprint.create, so the caller picks the id. The id
  // doubles as the name.
  void put_sprint(std::string_view id, const Date& start, const Date& end) {
    put(fmt::format("sprints/{}.md", id),
        fmt::format("---\nid: {}\nname: {}\nstart_date: {}\nend_date: {}\n---\n", id, id,
                    start.to_string(), end.to_string()));
  }
};

TEST_F(SprintOpsTest, CreateAndUpdateKeepTheEndOnOrAfterTheStart) {
  const std::string rule = "internal error: sprint end_date must be on or after start_date";
  EXPECT_EQ(ok("sprint.create",
               js(R"({"name": "S", "start_date": "2024-05-01", "end_date": "2024-05-01"})"))["id"],
            "SP-001");
  const json::Value backwards =
      js(R"({"name": "S", "start_date": "2024-05-02", "end_date": "2024-05-01"})");
  EXPECT_EQ(error("sprint.create", backwards), rule);
  // A refused create must not use up an id: the counter still stands at the one sprint made above.
  EXPECT_EQ(counters().sprint, 1u);
  // The preview refuses the dates as the call does.
  EXPECT_EQ(error("sprint.create", backwards, true), rule);

  const std::string before = text("sprints/SP-001.md");
  // Only the end is sent, so it has to be checked against the stored start of 2024-05-01.
  EXPECT_EQ(error("sprint.update", js(R"({"id": "SP-001", "end_date": "2024-04-30"})")), rule);
  EXPECT_EQ(text("sprints/SP-001.md"), before);
  EXPECT_EQ(error("sprint.update", js(R"({"id": "SP-001", "end_date": "2024-04-30"})"), true),
            rule);
  // The new end is before the stored start, so this passes only if the two new dates are compared
  // with each other.
  ok("sprint.update",
     js(R"({"id": "SP-001", "start_date": "2024-04-20", "end_date": "2024-04-30"})"));
  EXPECT_EQ(read_sprint("SP-001").metadata.end_date, d("2024-04-30"));

  // These inputs fail while being decoded, before the date order is looked at, hence the different
  // error prefix.
  for (std::string_view bad : {R"({"name": "S", "start_date": "2024-5-40", "end_date": "2024-05-01"})",
                               R"({"name": "S", "end_date": "2024-05-01"})",
                               R"({"name": "S", "start_date": "2024-05-01", "end_date": "2024-05-01", "body": null})"}) {
    EXPECT_TRUE(testing::starts_with(error("sprint.create", js(bad)), "serialization error: "))
        << bad;
  }
}

TEST_F(SprintOpsTest, UpdateMergesFieldByField) {
  struct Case {
    std::string input;
    std::optional<std::string> description;
    std::optional<std::string> status;
  };
  // A supplied value wins over its clear flag, and a null description without the flag leaves the
  // stored one alone.
  const std::vector<Case> cases = {
      {R"("clear_description": true, "description": "x")", "x", "s"},
      {R"("clear_description": true)", std::nullopt, "s"},
      {R"("clear_description": false, "description": null)", "d", "s"},
      {R"("clear_status": true, "name": "")", "d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Rewritten for each row so that no case sees the result of the one before.
    put("sprints/SP-001.md",
        "---\nid: SP-001\nname: N\ndescription: d\nstart_date: 2024-05-01\n"
        "end_date: 2024-05-14\nstatus: s\ngoal: ship\n---\nb\n");
    ok("sprint.update", js(R"({"id": "SP-001", )" + c.input + "}"));
    SprintFile f = read_sprint("SP-001");
    EXPECT_EQ(f.metadata.description, c.description);
    EXPECT_EQ(f.metadata.status, c.status);
    // A front matter key the sprint type has no field for must survive the rewrite.
    EXPECT_EQ(f.metadata.extra.at("goal"), "ship");
    EXPECT_EQ(f.body, "b\n");
  }
}

// Tasks refer to a sprint by name. Two name W1, one of them done, and the task holding the id
// SP-001 is not counted, so the answer is 2.
TEST_F(SprintOpsTest, DeleteCountsTasksBySprintName) {
  ok("sprint.create", js(R"({"name": "W1", "start_date": "2024-05-01", "end_date": "2024-05-14"})"));
  add_task("", "W1");
  add_task("", "W1", "done");
  add_task("", "SP-001");
  json::Value out = ok("sprint.delete", js(R"({"id": "SP-001"})"));
  EXPECT_EQ(json::to_compact(out),
            fmt::format(R"({{"affected_task_count":2,"id":"SP-001","path":"{}"}})",
                        path_of("sprints/SP-001.md")));
  // A sprint file without dates can still be deleted.
  put("sprints/SP-002.md", "---\nid: SP-002\nname: W2\n---\n");
  EXPECT_EQ(ok("sprint.delete", js(R"({"id": "SP-002"})"))["affected_task_count"], 0);

  const std::string id =
      ok("sprint.create",
         js(R"({"name": "W3", "start_date": "2024-05-01", "end_date": "2024-05-14"})"))["id"]
          .get<std::string>();
  poison_index();
  EXPECT_TRUE(testing::has_text(
      error("sprint.delete", js(fmt::format(R"({{"id": "{}"}})", id))), "index mutex poisoned"));
  // The file surviving shows that the index failure stops the delete before anything is removed.
  EXPECT_TRUE(std::filesystem::exists(root_ / "sprints" / (id + ".md")));
}

TEST_F(SprintOpsTest, ListAndRead) {
  const Date today = Date::today_utc();
  const std::int64_t t = today.days_since_epoch();
  // Dates are set relative to today because the operations take no date. The four sprints ended
  // yesterday, start today, end today and start tomorrow, which covers both edges of being active.
  put_sprint("SP-001", Date::from_days(t - 10), Date::from_days(t - 1));
  put_sprint("SP-002", Date::from_days(t), Date::from_days(t + 5));
  put_sprint("SP-003", Date::from_days(t - 5), Date::from_days(t));
  put_sprint("SP-004", Date::from_days(t + 1), Date::from_days(t + 3));
  // Lacks an end date, so the list leaves it out, while reading it by id further down reports a
  // parse error.
  put("sprints/SP-005.md", "---\nid: SP-005\nname: no end\nstart_date: 2024-01-01\n---\n");

  json::Value all = ok("sprint.list", js("{}"));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["progress"]["is_overdue"], true);
  EXPECT_EQ(all[3]["progress"]["not_started"], true);
  EXPECT_EQ(all[3]["progress"]["day"], 1);
  EXPECT_EQ(json::to_compact(all[1]),
            fmt::format(R"({{"created_at":null,"description":null,"end_date":"{}","extra":{{}},)"
                        R"("id":"SP-002","name":"SP-002","path":"{}","progress":{},)"
                        R"("start_date":"{}","status":null,"updated_at":null}})",
                        Date::from_days(t + 5).to_string(), path_of("sprints/SP-002.md"),
                        json::to_compact(sprint_ops::sprint_progress(
                            today, Date::from_days(t + 5), today)),
                        today.to_string()));

  json::Value active = ok("sprint.list", js(R"({"active_only": true})"));
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["id"], "SP-002");
  EXPECT_EQ(active[1]["id"], "SP-003");
  EXPECT_TRUE(testing::starts_with(error("sprint.list", js(R"({"active_only": null})")),
                                   "serialization error: "));

  json::Value one = ok("sprint.read", js(R"({"id": "SP-003"})"));
  EXPECT_EQ(one["kind"], "sprint");
  EXPECT_EQ(one["body"], "");
  // Started five days ago, and the start day itself counts: 5 + 1 = 6.
  EXPECT_EQ(one["progress"]["day"], 6);
  // Unlike a list row, the metadata of a single read carries no path.
  EXPECT_FALSE(one["metadata"].contains("path"));
  EXPECT_TRUE(testing::starts_with(error("sprint.read", js(R"({"id": "SP-005"})")),
                                   "parse error in " + path_of("sprints/SP-005.md")));
  EXPECT_TRUE(testing::has_text(error("sprint.read", js("{}")), "missing field `id`"));
}

}  // namespace
}  // namespace corvane
