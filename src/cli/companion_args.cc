/*
 * Declares and reads the arguments of the checklist and comment subcommands. An argument set has
 * two halves tied together by id strings: add_arguments puts the arguments on a Command, and read
 * later fetches the parsed values under the same ids, so an id has to change in both.
 * ChecklistCommand and CommentCommand sit above these sets: add_subcommands attaches them under
 * names such as "add", and read uses the same names to pick the variant alternative to fill.
 */
#include "cli/companion_args.h"

namespace corvane::cli {
namespace {

// Shared builders keep an id spelled and declared alike wherever it is used. Commands that take
// two positionals add task_id first, then the item or comment id.
Arg task_id_arg() { return {.id = "task_id", .kind = ArgKind::Positional, .required = true}; }
Arg item_id_arg() { return {.id = "item_id", .kind = ArgKind::Positional, .required = true}; }
Arg comment_id_arg() { return {.id = "comment_id", .kind = ArgKind::Positional, .required = true}; }
// Not marked required, so the readers fetch it with optional and an omitted key stays nullopt.
Arg idempotency_key_arg() { return {.id = "idempotency_key"}; }

}  // namespace

// The chain's return value is dropped and cmd itself is returned, so this relies on group and arg
// changing cmd in place. The other add_arguments functions here work the same way.
Command ChecklistAddArgs::add_arguments(Command cmd) {
  cmd.group("ChecklistAddArgs")
      .arg(task_id_arg())
      .arg({.id = "text", .required = true})
      .arg(idempotency_key_arg());
  return cmd;
}

ReadResult<ChecklistAddArgs> ChecklistAddArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  // Braced initialisers are evaluated left to right, so the fields are fetched in the order
  // written, and the designators must follow the member order of the struct. finish comes last
  // because it turns the filled struct into the result.
  ChecklistAddArgs a{
      .task_id = r.required<std::string>("task_id"),
      .text = r.required<std::string>("text"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command ChecklistEditArgs::add_arguments(Command cmd) {
  cmd.group("ChecklistEditArgs")
      .arg(task_id_arg())
      .arg(item_id_arg())
      .arg({.id = "text", .required = true})
      .arg(idempotency_key_arg());
  return cmd;
}

ReadResult<ChecklistEditArgs> ChecklistEditArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  ChecklistEditArgs a{
      .task_id = r.required<std::string>("task_id"),
      .item_id = r.required<std::string>("item_id"),
      .text = r.required<std::string>("text"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command ChecklistToggleArgs::add_arguments(Command cmd) {
  cmd.group("ChecklistToggleArgs")
      .arg(task_id_arg())
      .arg(item_id_arg())
      .arg({.id = "done", .rule = rules::boolean, .help = "Explicit `done` value. Omit to flip"})
      .arg(idempotency_key_arg());
  return cmd;
}

ReadResult<ChecklistToggleArgs> ChecklistToggleArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  // done has three states: nullopt asks for a flip, while true and false set the item outright.
  // Treating a missing value as false would turn a plain toggle into marking the item as not done.
  ChecklistToggleArgs a{
      .task_id = r.required<std::string>("task_id"),
      .item_id = r.required<std::string>("item_id"),
      .done = r.optional<bool>("done"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command ChecklistDeleteArgs::add_arguments(Command cmd) {
  cmd.group("ChecklistDeleteArgs").arg(task_id_arg()).arg(item_id_arg()).arg(idempotency_key_arg());
  return cmd;
}

ReadResult<ChecklistDeleteArgs> ChecklistDeleteArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  ChecklistDeleteArgs a{
      .task_id = r.required<std::string>("task_id"),
      .item_id = r.required<std::string>("item_id"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// author has neither a required mark nor a default, so leaving it out is accepted and reaches
// CommentAddArgs as nullopt.
Command CommentAddArgs::add_arguments(Command cmd) {
  cmd.group("CommentAddArgs")
      .arg(task_id_arg())
      .arg({.id = "body", .required = true})
      .arg({.id = "author"})
      .arg(idempotency_key_arg());
  return cmd;
}

ReadResult<CommentAddArgs> CommentAddArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  CommentAddArgs a{
      .task_id = r.required<std::string>("task_id"),
      .body = r.required<std::string>("body"),
      .author = r.optional<std::string>("author"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command CommentEditArgs::add_arguments(Command cmd) {
  cmd.group("CommentEditArgs")
      .arg(task_id_arg())
      .arg(comment_id_arg())
      .arg({.id = "body", .required = true})
      .arg(idempotency_key_arg());
  return cmd;
}

ReadResult<CommentEditArgs> CommentEditArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  CommentEditArgs a{
      .task_id = r.required<std::string>("task_id"),
      .comment_id = r.required<std::string>("comment_id"),
      .body = r.required<std::string>("body"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command CommentDeleteArgs::add_arguments(Command cmd) {
  cmd.group("CommentDeleteArgs")
      .arg(task_id_arg())
      .arg(comment_id_arg())
      .arg(idempotency_key_arg());
  return cmd;
}

ReadResult<CommentDeleteArgs> CommentDeleteArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  CommentDeleteArgs a{
      .task_id = r.required<std::string>("task_id"),
      .comment_id = r.required<std::string>("comment_id"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// The one argument set here with no idempotency_key, as listing comments changes nothing.
Command CommentListArgs::add_arguments(Command cmd) {
  cmd.group("CommentListArgs").arg(task_id_arg());
  return cmd;
}

ReadResult<CommentListArgs> CommentListArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  CommentListArgs a{.task_id = r.required<std::string>("task_id")};
  return r.finish(std::move(a));
}

// The names given here must match the table in read. The comment group also uses add, edit and
// delete; they do not clash because the two groups hang below different parent commands.
Command ChecklistCommand::add_subcommands(Command cmd) {
  cmd.subcommand(ChecklistAddArgs::add_arguments({"add", "Append a checklist item"}))
      .subcommand(ChecklistEditArgs::add_arguments({"edit", "Update a checklist item's text"}))
      .subcommand(ChecklistToggleArgs::add_arguments(
          {"toggle", "Toggle (or set) a checklist item's done state"}))
      .subcommand(ChecklistDeleteArgs::add_arguments({"delete", "Delete a checklist item"}));
  return cmd;
}

ReadResult<ChecklistCommand> ChecklistCommand::read(const ArgMatches& m) {
  using C = ChecklistCommand;
  // A row pairs a subcommand name with a function that runs that set's read and yields a
  // ChecklistCommand. A new subcommand needs a row here, an entry in add_subcommands and an
  // alternative in choice.
  return read_choice<C>(
      m, {
             {"add", &read_as<C, ChecklistAddArgs, &ChecklistAddArgs::read>},
             {"edit", &read_as<C, ChecklistEditArgs, &ChecklistEditArgs::read>},
             {"toggle", &read_as<C, ChecklistToggleArgs, &ChecklistToggleArgs::read>},
             {"delete", &read_as<C, ChecklistDeleteArgs, &ChecklistDeleteArgs::read>},
         });
}

Command CommentCommand::add_subcommands(Command cmd) {
  cmd.subcommand(CommentAddArgs::add_arguments({"add", "Append a comment"}))
      .subcommand(CommentEditArgs::add_arguments({"edit", "Update a comment's body"}))
      .subcommand(CommentDeleteArgs::add_arguments({"delete", "Delete a comment"}))
      .subcommand(CommentListArgs::add_arguments({"list", "List comments for a task"}));
  return cmd;
}

ReadResult<CommentCommand> CommentCommand::read(const ArgMatches& m) {
  using C = CommentCommand;
  // For `task comment list` with a task id, the "list" row leads to CommentListArgs::read, and
  // choice then holds a CommentListArgs.
  return read_choice<C>(m, {
                               {"add", &read_as<C, CommentAddArgs, &CommentAddArgs::read>},
                               {"edit", &read_as<C, CommentEditArgs, &CommentEditArgs::read>},
                               {"delete", &read_as<C, CommentDeleteArgs, &CommentDeleteArgs::read>},
                               {"list", &read_as<C, CommentListArgs, &CommentListArgs::read>},
                           });
}

}  // namespace corvane::cli
