#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/companion_args.h"
#include "cli/console.h"
#include "cli/error.h"
#include "common/json_fwd.h"

// The checklist and comment commands below `task`: each subcommand runs one operation on the
// project found from `project`.
namespace corvane::cli::cmd {

// task checklist add, edit, toggle and delete.
[[nodiscard]] CliStatus task_checklist(const std::optional<std::filesystem::path>& project,
                                       OutputMode mode, const ChecklistCommand& command,
                                       Console& console);

// task comment add, edit, delete and list. A comment added to a task whose file cannot be read
// is "not found: task <id>", as task show says it.
[[nodiscard]] CliStatus task_comment(const std::optional<std::filesystem::path>& project,
                                     OutputMode mode, const CommentCommand& command,
                                     Console& console);

// The lines of a comment thread: "[<created_at>] <author>: <body>" per comment, made safe for a
// terminal; empty for anything but an array.
std::string comment_lines(const json::Value& comments);

}  // namespace corvane::cli::cmd
