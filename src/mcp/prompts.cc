/*
 * Serves a fixed table of prompt templates, both as descriptors for listing and as a finished
 * message for one prompt. Listing walks the table and its argument arrays into JSON. Fetching
 * finds the prompt by name, copies its template, replaces the placeholders argument by argument
 * and wraps the text as a user message. Nothing is searched or read here: the templates just tell
 * the client's model which tools to call.
 */
#include "mcp/prompts.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/json.h"

namespace corvane::mcp::prompts {
namespace {

// The argument arrays are constants at namespace scope because PromptDef holds a span that does
// not own its elements; they must live as long as the table.
constexpr std::array<PromptArg, 1> kWeekOf{{
    {"week_of", "ISO date of any day in the week (defaults to today).", false},
}};
constexpr std::array<PromptArg, 1> kDependenciesTask{{
    {"task_id", "UUID of the task to inspect.", true},
}};
constexpr std::array<PromptArg, 1> kParentTask{{
    {"task_id", "UUID of the parent task.", true},
}};
constexpr std::array<PromptArg, 2> kSprintPlan{{
    {"goal", "One-line sprint goal.", true},
    {"capacity", "Approximate tasks the team can take on (default 8).", false},
}};

// A placeholder is filled when its name matches an entry in the prompt's argument array, so
// renaming an argument means changing both. An empty argument list leaves the template as it
// stands.
constexpr std::array<PromptDef, 6> kPrompts{{
    {"review-open-tasks", "Summarize what's open across todo + in-progress, grouped by priority.",
     {},
     "Call the `search` tool with `query: \"status:in-progress status:todo\"` then group the "
     "results by priority and surface the top 5 with their due dates. Highlight anything "
     "blocked."},
    {"find-blocked-work", "Surface every blocked task plus what's blocking it via the graph.",
     {},
     "Call the `search` tool with `query: \"status:blocked\"`. For each blocked task, call "
     "`task.read` to inspect the body and `graph.read` with `focus_id: <id>` and `depth: 1` so I "
     "can see what's preventing progress."},
    {"weekly-summary", "List everything shipped in the given week (defaults to this week).",
     kWeekOf,
     "Call the `search` tool with `query: \"status:done\"` and a `from` / `to` filter for the "
     "week containing {{week_of}}. Return a bullet list of shipped work with one-line "
     "summaries."},
    {"task-dependencies", "Walk the depends-on chain for a task.", kDependenciesTask,
     "Call `graph.read` with `focus_id: {{task_id}}` and `depth: 2` and `relations: "
     "[\"depends-on\"]`. Describe the dependency chain, noting any cycles or terminal leaves."},
    {"subtask-roll-up", "Summarize a parent task and the status of its subtasks.", kParentTask,
     "Call `task.read` with `id: {{task_id}}` for the parent. Then call `search` with `query: "
     "\"parent:{{task_id}}\"` to enumerate subtasks. For each child, summarize: status, "
     "story_points (if set), checklist progress (N/M done), assignees. Conclude with a roll-up: "
     "total subtasks, % done, sum of story points, any blocked children. Surface anything "
     "overdue (due < today)."},
    {"draft-sprint-plan", "Propose a sprint plan covering the goal.", kSprintPlan,
     "Call the `search` tool with the goal as the query. Of the matching open tasks, propose a "
     "sprint of {{capacity}} tasks ordered by priority and dependency. Flag anything that needs "
     "to be broken down or unblocked first."},
}};

// The value of an argument that is absent (and optional) or not given as a text. It belongs to
// the argument's name, not to the prompt.
std::string_view fallback_value(std::string_view arg) {
  // Without a capacity the sprint prompt asks for "a sprint of 8 tasks"; without week_of the
  // weekly one speaks of "the week containing today". The numbers and words here should agree with
  // the defaults named in the argument descriptions.
  if (arg == "capacity") return "8";
  if (arg == "week_of") return "today";
  return {};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains the placeholder itself
  // cannot loop forever. In "sprint of {{capacity}} tasks" the match is at 10, and with "8" put in
  // the next search starts at 11.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::span<const PromptDef> prompt_table() { return kPrompts; }

json::Value argument_descriptors(const PromptDef& def) {
  // Starting from an explicit array makes a prompt without arguments yield an empty list.
  json::Value out = json::Value::array();
  for (const PromptArg& a : def.arguments) {
    out.push_back({{"name", std::string(a.name)},
                   {"description", std::string(a.description)},
                   {"required", a.required}});
  }
  return out;
}

json::Value prompt_descriptors() {
  json::Value out = json::Value::array();
  for (const PromptDef& def : kPrompts) {
    out.push_back({{"name", std::string(def.name)},
                   {"description", std::string(def.description)},
                   {"arguments", argument_descriptors(def)}});
  }
  return out;
}

json::Value list_prompts() { return {{"prompts", prompt_descriptors()}}; }

std::expected<json::Value, McpError> get_prompt(std::string_view name,
                                                const json::Value& arguments) {
  const PromptDef* def = nullptr;
  for (const PromptDef& d : kPrompts) {
    // The scan runs on after a match, which is harmless while the names in the table are distinct.
    if (d.name == name) def = &d;
  }
  if (def == nullptr) {
    return std::unexpected(McpError::invalid_params(fmt::format("unknown prompt: {}", name)));
  }
  // The table is constant, so the replacements work on a copy.
  std::string text(def->template_text);
  for (const PromptArg& a : def->arguments) {
    const json::Value* given = nullptr;
    // Arguments that are not an object count as none given, so optional ones take their fallback
    // and a required one is reported below.
    if (arguments.is_object()) {
      auto it = arguments.find(std::string(a.name));
      if (it != arguments.end()) given = &*it;
    }
    if (given == nullptr && a.required) {
      return std::unexpected(McpError::invalid_params(
          fmt::format("prompt `{}` requires argument `{}`", def->name, a.name)));
    }
    // A value that is not a text is never converted: it counts as not given.
    const std::string_view value = given != nullptr && given->is_string()
                                       ? std::string_view(given->get_ref<const std::string&>())
                                       : fallback_value(a.name);
    // In the format string each doubled brace prints one brace, so the pattern for task_id is
    // "{{task_id}}". Every occurrence has to be replaced, since the subtask prompt uses task_id
    // twice.
    replace_all(text, fmt::format("{{{{{}}}}}", a.name), value);
  }
  json::Value message = {{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}};
  return json::Value{{"description", std::string(def->description)},
                     {"messages", json::Value::array({message})}};
}

}  // namespace corvane::mcp::prompts
