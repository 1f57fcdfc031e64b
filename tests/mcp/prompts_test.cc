/*
 * Checks the prompt table that the server offers: its listing, the text rendered from each
 * template, and the errors for bad requests. The expected texts are written out in full, so a
 * change of a single character in a template or description fails a test. Rendering goes through
 * get_prompt, which takes a name and a JSON value of arguments and returns either a result with
 * one user message or an McpError.
 */
#include "mcp/prompts.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace corvane::mcp::prompts {
namespace {

TEST(PromptsTest, ListIsTheSixPromptsInTableOrder) {
  // The prompts keep their table order, while the keys inside each object are sorted, so arguments
  // comes before description and name. Optional arguments are listed with required set to false.
  const std::string want =
      R"({"prompts":[)"
      R"({"arguments":[],"description":"Summarize what's open across todo + in-progress, grouped by priority.","name":"review-open-tasks"},)"
      R"({"arguments":[],"description":"Surface every blocked task plus what's blocking it via the graph.","name":"find-blocked-work"},)"
      R"({"arguments":[{"description":"ISO date of any day in the week (defaults to today).","name":"week_of","required":false}],"description":"List everything shipped in the given week (defaults to this week).","name":"weekly-summary"},)"
      R"({"arguments":[{"description":"UUID of the task to inspect.","name":"task_id","required":true}],"description":"Walk the depends-on chain for a task.","name":"task-dependencies"},)"
      R"({"arguments":[{"description":"UUID of the parent task.","name":"task_id","required":true}],"description":"Summarize a parent task and the status of its subtasks.","name":"subtask-roll-up"},)"
      R"({"arguments":[{"description":"One-line sprint goal.","name":"goal","required":true},{"description":"Approximate tasks the team can take on (default 8).","name":"capacity","required":false}],"description":"Propose a sprint plan covering the goal.","name":"draft-sprint-plan"})"
      R"(]})";
  EXPECT_EQ(json::to_compact(list_prompts()), want);
}

// The rendered text of a prompts/get that must succeed.
std::string rendered(std::string_view name, const json::Value& args) {
  auto r = get_prompt(name, args);
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return {};
  }
  EXPECT_EQ((*r)["messages"].size(), 1u);
  EXPECT_EQ((*r)["messages"][0]["role"], "user");
  EXPECT_EQ((*r)["messages"][0]["content"]["type"], "text");
  return (*r)["messages"][0]["content"]["text"].get<std::string>();
}

TEST(PromptsTest, TemplatesByteForByte) {
  struct Case {
    std::string name;
    json::Value args;
    std::string want;
  };
  // Arguments are substituted once and as they stand: a capacity of {{x}} "12" appears literally,
  // and braces or quotes in it are not treated as a template or escaped. Unknown arguments, such
  // as x for review-open-tasks, are ignored. Null arguments are accepted where nothing is
  // required. A non-text value counts as present but gives no text: task_id 7 renders as empty,
  // and capacity 12 falls back to the default of 8, as if it had been left out. Without week_of,
  // the weekly text says today.
  const Case cases[] = {
      {"review-open-tasks", json::Value::object(),
       "Call the `search` tool with `query: \"status:in-progress status:todo\"` then group the "
       "results by priority and surface the top 5 with their due dates. Highlight anything "
       "blocked."},
      {"review-open-tasks", {{"x", "{{x}}"}},
       "Call the `search` tool with `query: \"status:in-progress status:todo\"` then group the "
       "results by priority and surface the top 5 with their due dates. Highlight anything "
       "blocked."},
      {"find-blocked-work", nullptr,
       "Call the `search` tool with `query: \"status:blocked\"`. For each blocked task, call "
       "`task.read` to inspect the body and `graph.read` with `focus_id: <id>` and `depth: 1` so "
       "I can see what's preventing progress."},
      {"weekly-summary", json::Value::object(),
       "Call the `search` tool with `query: \"status:done\"` and a `from` / `to` filter for the "
       "week containing today. Return a bullet list of shipped work with one-line summaries."},
      {"weekly-summary", {{"week_of", "2026-03-02"}},
       "Call the `search` tool with `query: \"status:done\"` and a `from` / `to` filter for the "
       "week containing 2026-03-02. Return a bullet list of shipped work with one-line "
       "summaries."},
      {"task-dependencies", {{"task_id", "T-007"}},
       "Call `graph.read` with `focus_id: T-007` and `depth: 2` and `relations: "
       "[\"depends-on\"]`. Describe the dependency chain, noting any cycles or terminal leaves."},
      {"task-dependencies", {{"task_id", 7}},
       "Call `graph.read` with `focus_id: ` and `depth: 2` and `relations: [\"depends-on\"]`. "
       "Describe the dependency chain, noting any cycles or terminal leaves."},
      {"subtask-roll-up", {{"task_id", "T-1"}},
       "Call `task.read` with `id: T-1` for the parent. Then call `search` with `query: "
       "\"parent:T-1\"` to enumerate subtasks. For each child, summarize: status, story_points "
       "(if set), checklist progress (N/M done), assignees. Conclude with a roll-up: total "
       "subtasks, % done, sum of story points, any blocked children. Surface anything overdue "
       "(due < today)."},
      {"draft-sprint-plan", {{"goal", "ship it"}},
       "Call the `search` tool with the goal as the query. Of the matching open tasks, propose a "
       "sprint of 8 tasks ordered by priority and dependency. Flag anything that needs to be "
       "broken down or unblocked first."},
      {"draft-sprint-plan", {{"goal", "g"}, {"capacity", 12}},
       "Call the `search` tool with the goal as the query. Of the matching open tasks, propose a "
       "sprint of 8 tasks ordered by priority and dependency. Flag anything that needs to be "
       "broken down or unblocked first."},
      {"draft-sprint-plan", {{"goal", "g"}, {"capacity", "{{x}} \"12\""}},
       "Call the `search` tool with the goal as the query. Of the matching open tasks, propose a "
       "sprint of {{x}} \"12\" tasks ordered by priority and dependency. Flag anything that "
       "needs to be broken down or unblocked first."},
  };
  for (const Case& c : cases) {
    // The arguments are part of the trace because several cases share one prompt name.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(rendered(c.name, c.args), c.want);
  }
}

TEST(PromptsTest, ResultCarriesTheDescription) {
  auto r = get_prompt("weekly-summary", json::Value::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["description"], "List everything shipped in the given week (defaults to this week).");
  // The result holds exactly two members, description and messages.
  EXPECT_EQ(r->size(), 2u);
}

TEST(PromptsTest, Failures) {
  struct Case {
    std::string name;
    json::Value args;
    std::string want;
  };
  // Names are matched with their case, so Review-Open-Tasks is unknown. Arguments sent as an array
  // have no named members, so a required one is reported missing even when an element of the array
  // contains it; null arguments end the same way. An optional argument alone, as capacity here,
  // does not make up for the missing goal.
  const Case cases[] = {
      {"Review-Open-Tasks", json::Value::object(), "invalid params: unknown prompt: Review-Open-Tasks"},
      {"task-dependencies", json::Value::object(),
       "invalid params: prompt `task-dependencies` requires argument `task_id`"},
      {"subtask-roll-up", json::Value::array({json::Value{{"task_id", "T-1"}}}),
       "invalid params: prompt `subtask-roll-up` requires argument `task_id`"},
      {"subtask-roll-up", nullptr, "invalid params: prompt `subtask-roll-up` requires argument `task_id`"},
      {"draft-sprint-plan", {{"capacity", "3"}},
       "invalid params: prompt `draft-sprint-plan` requires argument `goal`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get_prompt(c.name, c.args);
    ASSERT_FALSE(r.has_value());
    // An unknown prompt and a missing argument share the invalid params code, so only the message
    // tells them apart.
    EXPECT_EQ(r.error().code(), -32602);
    EXPECT_EQ(r.error().to_string(), c.want);
  }
}

}  // namespace
}  // namespace corvane::mcp::prompts
