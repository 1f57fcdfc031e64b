/*
 * Checks the steps between parsed task options and what is sent: joining list filters into one
 * query string, building the JSON input for create and update, and working out a new tag list. The
 * tests call these functions directly on argument structs and compare whole results, so they need
 * no project or process. Much of the data probes the difference between a value given as empty and
 * one left out.
 */
#include "cli/commands/task.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace corvane::cli::cmd {
namespace {

using testing::js;

// Blankness only decides whether the query is used: " \t " is dropped, but " a b " goes in
// untrimmed. A status given as "" still yields `status:`.
TEST(TaskListQuery, JoinsTheGivenFilters) {
  struct Case {
    const char* name;
    TaskListArgs args;
    std::string want;
  };
  auto args = [](std::optional<std::string> q, std::optional<std::string> s,
                 std::optional<std::string> p, std::vector<std::string> tags) {
    TaskListArgs a;
    a.query = std::move(q);
    a.status = std::move(s);
    a.priority = std::move(p);
    a.tag = std::move(tags);
    return a;
  };
  const Case cases[] = {
      {"nothing", args({}, {}, {}, {}), ""},
      {"all four in order", args("login", "in-progress", "high", {"ui", "api"}),
       "login status:in-progress priority:high #ui #api"},
      {"a blank query is left out", args(" \t ", {}, {}, {"x"}), "#x"},
      {"a query keeps its blanks", args(" a b ", {}, {}, {}), " a b "},
      {"an empty status still counts", args({}, "", {}, {}), "status:"},
      {"tags are not quoted", args({}, {}, {}, {"my tag", ""}), "#my tag #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(task_list_query(c.args), c.want);
  }
}

// An empty description and zero story points count as given and are sent. `preview` and
// `idempotency_key` are set too, yet must stay out of the input, and `start` and `estimate` travel
// under longer key names.
TEST(TaskCreateInput, SendsOnlyWhatWasGiven) {
  TaskCreateArgs a;
  a.title = "";
  EXPECT_EQ(task_create_input(a), js(R"({"title": ""})"));

  a.title = " T ";
  a.description = "";
  a.status = "Done";
  a.priority = "x";
  a.story_points = 0;
  a.parent_id = "p";
  a.due = "d";
  a.start = "s";
  a.estimate = "e";
  a.tags = {"a", "b"};
  a.assignees = {"a", "b"};
  a.assign_me = true;
  a.depends_on = {"T-1"};
  a.body = "b";
  a.preview = true;
  a.idempotency_key = "k";
  EXPECT_EQ(task_create_input(a),
            js(R"({"title": " T ", "description": "", "status": "Done", "priority": "x",
                   "story_points": 0, "parent_id": "p", "due": "d", "start_date": "s",
                   "estimated_completion": "e", "tags": ["a", "b"], "assignees": ["a", "b"],
                   "assign_me": true, "depends_on": ["T-1"], "body": "b"})"));
}

// A due date and its clear flag go out side by side, with no conflict settled here. An empty
// `assignees` list is sent as [], and `tag_add` leaves no trace in the input.
TEST(TaskUpdateInput, SendsFieldsAndClearFlagsAsGiven) {
  TaskUpdateArgs a;
  a.id = "T-001";
  EXPECT_EQ(task_update_input(a), js(R"({"id": "T-001"})"));

  a.due = "2025-01-01";
  a.clear_due = true;
  a.clear_description = true;
  a.clear_story_points = true;
  a.clear_parent_id = true;
  a.clear_start = true;
  a.clear_estimate = true;
  a.assignees = std::vector<std::string>{};
  a.depends_on = std::vector<std::string>{"T-2"};
  a.tag_add = {"x"};
  EXPECT_EQ(task_update_input(a), js(R"({"id": "T-001", "due": "2025-01-01", "clear_due": true,
                   "clear_description": true, "clear_story_points": true, "clear_parent_id": true,
                   "clear_start_date": true, "clear_estimated_completion": true,
                   "assignees": [], "depends_on": ["T-2"]})"));
}

// Removal drops all copies, so a, b, a without a gives b, and adding c twice gives b, c. A tag
// both removed and added moves to the end. Matching is exact in case and spaces.
TEST(MergeTags, RemovesFirstThenAddsOnce) {
  struct Case {
    std::vector<std::string> current, add, remove, want;
  };
  const Case cases[] = {
      {{"a", "b", "a"}, {"c", "c"}, {"a"}, {"b", "c"}},
      {{"a", "b"}, {"a"}, {"a"}, {"b", "a"}},
      {{"A"}, {}, {"a"}, {"A"}},
      {{"a"}, {}, {"a"}, {}},
      {{"a"}, {""}, {"a "}, {"a", ""}},
      {{"", "b"}, {""}, {}, {"", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_tags(c.current, c.add, c.remove), c.want);
  }
}

}  // namespace
}  // namespace corvane::cli::cmd
