#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/error.h"
#include "cli/task_args.h"
#include "common/json_fwd.h"

// The task commands: each turns its arguments into the input of one operation, runs it through
// the runner on the project found from `project`, and prints the result in the output mode.
namespace corvane::cli::cmd {

// task list: runs "search" over tasks only and prints the hits as a table or as JSON.
[[nodiscard]] CliStatus task_list(const std::optional<std::filesystem::path>& project,
                                  const TaskListArgs& args, OutputMode mode, Console& console);

// task show: runs "task.read"; a task file that cannot be read is "not found: task <id>".
[[nodiscard]] CliStatus task_show(const std::optional<std::filesystem::path>& project,
                                  const std::string& id, OutputMode mode, Console& console);

// task create: runs "task.create" with the given options.
[[nodiscard]] CliStatus task_create(const std::optional<std::filesystem::path>& project,
                                    const TaskCreateArgs& args, OutputMode mode, Console& console);

// task update: runs "task.update"; --tag-add and --tag-remove first read the task's tags.
[[nodiscard]] CliStatus task_update(const std::optional<std::filesystem::path>& project,
                                    const TaskUpdateArgs& args, OutputMode mode, Console& console);

// task delete: runs "task.delete".
[[nodiscard]] CliStatus task_delete(const std::optional<std::filesystem::path>& project,
                                    const TaskDeleteArgs& args, OutputMode mode, Console& console);

// The query text of task list: --query unless blank, then "status:", "priority:" and one "#tag"
// part per tag, joined by single spaces.
std::string task_list_query(const TaskListArgs& args);

// The input of "task.create": only the options that were given.
json::Value task_create_input(const TaskCreateArgs& args);

// The input of "task.update" without "tags": only the options that were given.
json::Value task_update_input(const TaskUpdateArgs& args);

// The tag list an update sends: the current tags without every removed value, then each added
// value not yet in the list.
std::vector<std::string> merge_tags(std::vector<std::string> current,
                                    const std::vector<std::string>& add,
                                    const std::vector<std::string>& remove);

}  // namespace corvane::cli::cmd
