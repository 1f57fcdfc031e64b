/*
 * Turns the parsed arguments of the task commands into operation inputs and runs them. Listing
 * becomes a search query, showing goes through show_entity, and creating and deleting go through
 * mutate_in_project. Updating opens the project itself, because a tag change has to read the task
 * first and then write it with the same context, under one project lock. The input builders leave
 * out options that were not given, so that the operation can tell "not given" from a value.
 */
#include "cli/commands/task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/commands/mutate.h"
#include "cli/commands/project_call.h"
#include "cli/commands/search.h"
#include "cli/open_project.h"
#include "cli/output.h"
#include "common/unicode.h"
#include "ops/registry.h"
#include "project/project_lock.h"

namespace corvane::cli::cmd {
namespace {

json::Value string_list(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// An absent value adds no key, whereas an empty string that was given is still sent.
void put_if(json::Value& obj, const char* key, const std::optional<std::string>& value) {
  if (value) obj[key] = *value;
}

// A flag that is off is left out instead of being sent as false.
void put_flag(json::Value& obj, const char* key, bool flag) {
  if (flag) obj[key] = true;
}

}  // namespace

std::string task_list_query(const TaskListArgs& args) {
  std::vector<std::string> parts;
  // A query of nothing but white space is dropped, as it would add stray spaces to the joined
  // text; any other is passed on untrimmed.
  if (args.query && !unicode::trim_white_space(*args.query).empty()) parts.push_back(*args.query);
  if (args.status) parts.push_back("status:" + *args.status);
  if (args.priority) parts.push_back("priority:" + *args.priority);
  for (const auto& tag : args.tag) parts.push_back("#" + tag);
  return fmt::format("{}", fmt::join(parts, " "));
}

json::Value task_create_input(const TaskCreateArgs& a) {
  json::Value in = json::Value::object();
  in["title"] = a.title;
  put_if(in, "description", a.description);
  put_if(in, "status", a.status);
  put_if(in, "priority", a.priority);
  if (a.story_points) in["story_points"] = *a.story_points;
  put_if(in, "parent_id", a.parent_id);
  put_if(in, "due", a.due);
  put_if(in, "start_date", a.start);
  put_if(in, "estimated_completion", a.estimate);
  // The lists here are plain vectors, so an empty one means the option was not used and no key is
  // sent.
  if (!a.tags.empty()) in["tags"] = string_list(a.tags);
  if (!a.assignees.empty()) in["assignees"] = string_list(a.assignees);
  put_flag(in, "assign_me", a.assign_me);
  if (!a.depends_on.empty()) in["depends_on"] = string_list(a.depends_on);
  put_if(in, "body", a.body);
  return in;
}

// Builds the update input from the id and the options given. Each clear flag travels under its own
// key beside the value key, and nothing here chooses between them if both are set. Tag changes are
// not included: task_update adds the "tags" key itself, since it needs the current tags.
json::Value task_update_input(const TaskUpdateArgs& a) {
  json::Value in = json::Value::object();
  in["id"] = a.id;
  put_if(in, "title", a.title);
  put_if(in, "description", a.description);
  put_flag(in, "clear_description", a.clear_description);
  put_if(in, "status", a.status);
  put_if(in, "priority", a.priority);
  if (a.story_points) in["story_points"] = *a.story_points;
  put_flag(in, "clear_story_points", a.clear_story_points);
  put_if(in, "parent_id", a.parent_id);
  put_flag(in, "clear_parent_id", a.clear_parent_id);
  put_if(in, "due", a.due);
  put_flag(in, "clear_due", a.clear_due);
  put_if(in, "start_date", a.start);
  put_flag(in, "clear_start_date", a.clear_start);
  put_if(in, "estimated_completion", a.estimate);
  put_flag(in, "clear_estimated_completion", a.clear_estimate);
  // Unlike on creation, this list is optional: a list given as empty is sent as [], while an
  // absent one sends no key.
  if (a.assignees) in["assignees"] = string_list(*a.assignees);
  put_flag(in, "assign_me", a.assign_me);
  if (a.depends_on) in["depends_on"] = string_list(*a.depends_on);
  put_if(in, "body", a.body);
  return in;
}

// Removes first and adds afterwards, so a tag named in both lists ends up present, moved to the
// end. Current [a, b] with add [b, c] and remove [a] gives [b, c]; with add [a] and remove [a] it
// gives [b, a].
std::vector<std::string> merge_tags(std::vector<std::string> current,
                                    const std::vector<std::string>& add,
                                    const std::vector<std::string>& remove) {
  std::erase_if(current, [&](const std::string& tag) {
    return std::find(remove.begin(), remove.end(), tag) != remove.end();
  });
  for (const auto& tag : add) {
    // Checking against the growing list also keeps a tag repeated in the add list from being
    // appended twice.
    if (std::find(current.begin(), current.end(), tag) == current.end()) current.push_back(tag);
  }
  return current;
}

CliStatus task_list(const std::optional<std::filesystem::path>& project, const TaskListArgs& args,
                    OutputMode mode, Console& console) {
  json::Value input = json::Value::object();
  input["query"] = task_list_query(args);
  // The search covers documents too when asked, and a task list must not show them.
  input["include_docs"] = false;
  input["limit"] = args.limit;
  return print_search(project, std::move(input), mode, console);
}

CliStatus task_show(const std::optional<std::filesystem::path>& project, const std::string& id,
                    OutputMode mode, Console& console) {
  return show_entity(project, "task.read", json::Value{{"id", id}}, fmt::format("task {}", id),
                     mode, console);
}

CliStatus task_create(const std::optional<std::filesystem::path>& project,
                      const TaskCreateArgs& args, OutputMode mode, Console& console) {
  return mutate_in_project(project, "task.create", task_create_input(args), args.idempotency_key,
                           args.preview, mode, console);
}

CliStatus task_update(const std::optional<std::filesystem::path>& project,
                      const TaskUpdateArgs& args, OutputMode mode, Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  json::Value input = task_update_input(args);
  // The tags are read here and written by the update: both under the project lock, so that
  // concurrent tag changes of other processes are not lost. A preview changes nothing.
  std::optional<ProjectLock> held;
  // The lock holder is declared outside this block so that the lock lasts until the function
  // returns, after the update has run. Moving it inside would release the lock between the read
  // and the write.
  if (!args.tag_add.empty() || !args.tag_remove.empty()) {
    if (!args.preview) {
      auto lock = ProjectLock::acquire(ctx.project.data_dir);
      if (!lock) return std::unexpected(CliError::op(std::move(lock.error())));
      held.emplace(std::move(*lock));
    }
    // Read after the lock is taken, never before, or the merge could start from tags that another
    // process has since changed.
    auto task = read_call(ctx, registry, "task.read", json::Value{{"id", args.id}},
                          "expected read result from task.read", as_op);
    if (!task) return std::unexpected(std::move(task.error()));
    std::vector<std::string> current;
    const json::Value* tags = nullptr;
    // A task without a metadata object or without a tags array is treated as having no tags, so
    // the added ones become the whole list.
    if (auto m = task->find("metadata"); m != task->end() && m->is_object()) {
      if (auto t = m->find("tags"); t != m->end() && t->is_array()) tags = &*t;
    }
    if (tags != nullptr) {
      for (const auto& tag : *tags) {
        if (tag.is_string()) current.push_back(tag.get<std::string>());
      }
    }
    // The update receives the full merged list, not the additions and removals. When the last tag
    // is removed, this is an empty array.
    input["tags"] = string_list(merge_tags(std::move(current), args.tag_add, args.tag_remove));
  }
  // The lock, if one was taken, is still held during this call, because locals are destroyed after
  // the return value is made.
  return mutate::run_mutation(ctx, registry, "task.update", std::move(input), args.idempotency_key,
                              args.preview, mode, console);
}

CliStatus task_delete(const std::optional<std::filesystem::path>& project,
                      const TaskDeleteArgs& args, OutputMode mode, Console& console) {
  return mutate_in_project(project, "task.delete", json::Value{{"id", args.id}},
                           args.idempotency_key, args.preview, mode, console);
}

}  // namespace corvane::cli::cmd
