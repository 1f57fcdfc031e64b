#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/arg_parser.h"

namespace corvane::cli {

// task checklist add: append an item.
struct ChecklistAddArgs {
  std::string task_id;
  std::string text;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<ChecklistAddArgs> read(const ArgMatches& m);
  friend bool operator==(const ChecklistAddArgs&, const ChecklistAddArgs&) = default;
};

// task checklist edit: replace an item's text.
struct ChecklistEditArgs {
  std::string task_id;
  std::string item_id;
  std::string text;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<ChecklistEditArgs> read(const ArgMatches& m);
  friend bool operator==(const ChecklistEditArgs&, const ChecklistEditArgs&) = default;
};

// task checklist toggle: flip an item's done state, or set it when `done` is given.
struct ChecklistToggleArgs {
  std::string task_id;
  std::string item_id;
  std::optional<bool> done;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<ChecklistToggleArgs> read(const ArgMatches& m);
  friend bool operator==(const ChecklistToggleArgs&, const ChecklistToggleArgs&) = default;
};

// task checklist delete: remove an item.
struct ChecklistDeleteArgs {
  std::string task_id;
  std::string item_id;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<ChecklistDeleteArgs> read(const ArgMatches& m);
  friend bool operator==(const ChecklistDeleteArgs&, const ChecklistDeleteArgs&) = default;
};

// task comment add: append a comment; the operation picks the author when none is given.
struct CommentAddArgs {
  std::string task_id;
  std::string body;
  std::optional<std::string> author;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<CommentAddArgs> read(const ArgMatches& m);
  friend bool operator==(const CommentAddArgs&, const CommentAddArgs&) = default;
};

// task comment edit: replace a comment's body.
struct CommentEditArgs {
  std::string task_id;
  std::string comment_id;
  std::string body;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<CommentEditArgs> read(const ArgMatches& m);
  friend bool operator==(const CommentEditArgs&, const CommentEditArgs&) = default;
};

// task comment delete: remove a comment.
struct CommentDeleteArgs {
  std::string task_id;
  std::string comment_id;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<CommentDeleteArgs> read(const ArgMatches& m);
  friend bool operator==(const CommentDeleteArgs&, const CommentDeleteArgs&) = default;
};

// task comment list: a task's comment thread.
struct CommentListArgs {
  std::string task_id;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<CommentListArgs> read(const ArgMatches& m);
  friend bool operator==(const CommentListArgs&, const CommentListArgs&) = default;
};

// The subcommands of `task checklist`, in help order: add, edit, toggle, delete.
struct ChecklistCommand {
  std::variant<ChecklistAddArgs, ChecklistEditArgs, ChecklistToggleArgs, ChecklistDeleteArgs>
      choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `task checklist`, whose matches are `m`.
  [[nodiscard]] static ReadResult<ChecklistCommand> read(const ArgMatches& m);
  friend bool operator==(const ChecklistCommand&, const ChecklistCommand&) = default;
};

// The subcommands of `task comment`, in help order: add, edit, delete, list.
struct CommentCommand {
  std::variant<CommentAddArgs, CommentEditArgs, CommentDeleteArgs, CommentListArgs> choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `task comment`, whose matches are `m`.
  [[nodiscard]] static ReadResult<CommentCommand> read(const ArgMatches& m);
  friend bool operator==(const CommentCommand&, const CommentCommand&) = default;
};

}  // namespace corvane::cli
