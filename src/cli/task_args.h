#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "cli/companion_args.h"

namespace corvane::cli {

// task list: filters the handler joins into one search query.
struct TaskListArgs {
  std::optional<std::string> query;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::vector<std::string> tag;
  std::uint64_t limit = 200;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<TaskListArgs> read(const ArgMatches& m);
  friend bool operator==(const TaskListArgs&, const TaskListArgs&) = default;
};

// task create: the new task's fields; lists are empty when not given.
struct TaskCreateArgs {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::uint32_t> story_points;
  std::optional<std::string> parent_id;
  std::optional<std::string> due;
  std::optional<std::string> start;
  std::optional<std::string> estimate;
  std::vector<std::string> tags;
  std::vector<std::string> assignees;
  bool assign_me = false;
  std::vector<std::string> depends_on;
  std::optional<std::string> body;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<TaskCreateArgs> read(const ArgMatches& m);
  friend bool operator==(const TaskCreateArgs&, const TaskCreateArgs&) = default;
};

// task update: what to set, clear or extend on one task. `assignees` and `depends_on` replace
// the whole list and are absent (not empty) when not given.
struct TaskUpdateArgs {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool clear_description = false;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::uint32_t> story_points;
  bool clear_story_points = false;
  std::optional<std::string> parent_id;
  bool clear_parent_id = false;
  std::optional<std::string> due;
  bool clear_due = false;
  std::optional<std::string> start;
  bool clear_start = false;
  std::optional<std::string> estimate;
  bool clear_estimate = false;
  std::vector<std::string> tag_add;
  std::vector<std::string> tag_remove;
  std::optional<std::vector<std::string>> assignees;
  bool assign_me = false;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<std::string> body;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<TaskUpdateArgs> read(const ArgMatches& m);
  friend bool operator==(const TaskUpdateArgs&, const TaskUpdateArgs&) = default;
};

// task delete.
struct TaskDeleteArgs {
  std::string id;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<TaskDeleteArgs> read(const ArgMatches& m);
  friend bool operator==(const TaskDeleteArgs&, const TaskDeleteArgs&) = default;
};

// The subcommands of `task`, in help order: list, show, create, update, delete, checklist,
// comment.
struct TaskCommand {
  // task show: one task by its identifier.
  struct Show {
    std::string id;

    [[nodiscard]] static ReadResult<Show> read(const ArgMatches& m);
    friend bool operator==(const Show&, const Show&) = default;
  };

  std::variant<TaskListArgs, Show, TaskCreateArgs, TaskUpdateArgs, TaskDeleteArgs, ChecklistCommand,
               CommentCommand>
      choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `task`, whose matches are `m`.
  [[nodiscard]] static ReadResult<TaskCommand> read(const ArgMatches& m);
  friend bool operator==(const TaskCommand&, const TaskCommand&) = default;
};

}  // namespace corvane::cli
