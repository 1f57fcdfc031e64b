/*
 * Declares the options of the `task` subcommands and turns their parsed matches into typed
 * structs. The argument structs work in two halves: add_arguments registers options under string
 * ids, and read later fetches the values by the same ids through a FieldReader, whose finish gives
 * the ReadResult. The ids are plain strings repeated in both halves, so a change in one needs the
 * same change in the other. TaskCommand joins the structs: add_subcommands builds the command
 * tree, and read picks a reader by the name of the subcommand given.
 */
#include "cli/task_args.h"

namespace corvane::cli {

// The command comes in by value, is extended in place by the chain and is handed back, so
// add_subcommands can pass a temporary made from a name and a help text and nest the result
// directly.
Command TaskListArgs::add_arguments(Command cmd) {
  cmd.group("TaskListArgs")
      .arg({.id = "query", .help = "Optional FTS5 query"})
      .arg({.id = "status"})
      .arg({.id = "priority"})
      .arg({.id = "tag", .repeatable = true})
      .arg({.id = "limit", .default_value = "200", .rule = rules::u64});
  return cmd;
}

// `limit` is read as required although the user may leave it out, because the option declares a
// default of 200. The struct's own initializer of 200 has no effect here, since `limit` is set
// explicitly, so a new default has to be written in both places.
ReadResult<TaskListArgs> TaskListArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  // Designated initializers must follow the order in which the struct declares its members, so a
  // new field takes the same place in both.
  TaskListArgs a{
      .query = r.optional<std::string>("query"),
      .status = r.optional<std::string>("status"),
      .priority = r.optional<std::string>("priority"),
      .tag = r.list<std::string>("tag"),
      .limit = r.required<std::uint64_t>("limit"),
  };
  return r.finish(std::move(a));
}

// The list options differ in how they split. `assignees` and `depends_on` have a comma delimiter,
// so `a,b` gives two entries, while `tags` has none and takes one tag per use. `tags` is also
// typed under another name, `tag`, but is still read back by its id.
Command TaskCreateArgs::add_arguments(Command cmd) {
  cmd.group("TaskCreateArgs")
      .arg({.id = "title", .required = true})
      .arg({.id = "description"})
      .arg({.id = "status"})
      .arg({.id = "priority"})
      .arg({.id = "story_points", .rule = rules::u32})
      .arg({.id = "parent_id"})
      .arg({.id = "due"})
      .arg({.id = "start"})
      .arg({.id = "estimate"})
      .arg({.id = "tags", .long_name = "tag", .repeatable = true})
      .arg({.id = "assignees",
            .repeatable = true,
            .delimiter = ',',
            .help = "Comma-separated list of assignee ids"})
      .arg({.id = "assign_me",
            .kind = ArgKind::Flag,
            .help = "Prepend the configured `me.id` (from `corvane-cli me set`) to assignees"})
      .arg({.id = "depends_on",
            .repeatable = true,
            .delimiter = ',',
            .help = "Comma-separated list of task ids this task depends on"})
      .arg({.id = "body"})
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

// Flags are read as required bools though they are not declared required: a flag is either given
// or not, so there is no third, absent state to keep. The number type asked for `story_points`
// goes with the u32 rule on its option; change the two together.
ReadResult<TaskCreateArgs> TaskCreateArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  TaskCreateArgs a{
      .title = r.required<std::string>("title"),
      .description = r.optional<std::string>("description"),
      .status = r.optional<std::string>("status"),
      .priority = r.optional<std::string>("priority"),
      .story_points = r.optional<std::uint32_t>("story_points"),
      .parent_id = r.optional<std::string>("parent_id"),
      .due = r.optional<std::string>("due"),
      .start = r.optional<std::string>("start"),
      .estimate = r.optional<std::string>("estimate"),
      .tags = r.list<std::string>("tags"),
      .assignees = r.list<std::string>("assignees"),
      .assign_me = r.required<bool>("assign_me"),
      .depends_on = r.list<std::string>("depends_on"),
      .body = r.optional<std::string>("body"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// Six fields have a clear flag beside them, because an absent value already means that the field
// was not mentioned and so cannot also mean that it should be emptied. `title`, `status`,
// `priority` and `body` have no such flag. A value and its clear flag are separate options, and
// these declarations set no rule between them.
Command TaskUpdateArgs::add_arguments(Command cmd) {
  cmd.group("TaskUpdateArgs")
      .arg({.id = "id", .kind = ArgKind::Positional, .required = true})
      .arg({.id = "title"})
      .arg({.id = "description"})
      .arg({.id = "clear_description", .kind = ArgKind::Flag})
      .arg({.id = "status"})
      .arg({.id = "priority"})
      .arg({.id = "story_points", .rule = rules::u32})
      .arg({.id = "clear_story_points", .kind = ArgKind::Flag})
      .arg({.id = "parent_id"})
      .arg({.id = "clear_parent_id", .kind = ArgKind::Flag})
      .arg({.id = "due"})
      .arg({.id = "clear_due", .kind = ArgKind::Flag})
      .arg({.id = "start"})
      .arg({.id = "clear_start", .kind = ArgKind::Flag})
      .arg({.id = "estimate"})
      .arg({.id = "clear_estimate", .kind = ArgKind::Flag})
      .arg({.id = "tag_add", .repeatable = true})
      .arg({.id = "tag_remove", .repeatable = true})
      .arg({.id = "assignees",
            .repeatable = true,
            .delimiter = ',',
            .help = "Replace the assignees list. Comma-separated"})
      .arg({.id = "assign_me", .kind = ArgKind::Flag})
      .arg({.id = "depends_on",
            .repeatable = true,
            .delimiter = ',',
            .help = "Replace the depends_on list. Comma-separated"})
      .arg({.id = "body"})
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

// `assignees` and `depends_on` are read with optional_list, since they replace a whole list: with
// a plain list, an update that only sets `title` would look like a request to empty both.
// `tag_add` and `tag_remove` can be plain lists, as an empty one simply names no tags.
ReadResult<TaskUpdateArgs> TaskUpdateArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  TaskUpdateArgs a{
      .id = r.required<std::string>("id"),
      .title = r.optional<std::string>("title"),
      .description = r.optional<std::string>("description"),
      .clear_description = r.required<bool>("clear_description"),
      .status = r.optional<std::string>("status"),
      .priority = r.optional<std::string>("priority"),
      .story_points = r.optional<std::uint32_t>("story_points"),
      .clear_story_points = r.required<bool>("clear_story_points"),
      .parent_id = r.optional<std::string>("parent_id"),
      .clear_parent_id = r.required<bool>("clear_parent_id"),
      .due = r.optional<std::string>("due"),
      .clear_due = r.required<bool>("clear_due"),
      .start = r.optional<std::string>("start"),
      .clear_start = r.required<bool>("clear_start"),
      .estimate = r.optional<std::string>("estimate"),
      .clear_estimate = r.required<bool>("clear_estimate"),
      .tag_add = r.list<std::string>("tag_add"),
      .tag_remove = r.list<std::string>("tag_remove"),
      .assignees = r.optional_list<std::string>("assignees"),
      .assign_me = r.required<bool>("assign_me"),
      .depends_on = r.optional_list<std::string>("depends_on"),
      .body = r.optional<std::string>("body"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// The id is a required positional argument, as in show and update, so the task to delete has to be
// named outright.
Command TaskDeleteArgs::add_arguments(Command cmd) {
  cmd.group("TaskDeleteArgs")
      .arg({.id = "id", .kind = ArgKind::Positional, .required = true})
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

ReadResult<TaskDeleteArgs> TaskDeleteArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  TaskDeleteArgs a{
      .id = r.required<std::string>("id"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// Show has no add_arguments of its own; the `id` read here is declared inline in
// TaskCommand::add_subcommands.
ReadResult<TaskCommand::Show> TaskCommand::Show::read(const ArgMatches& m) {
  FieldReader r(m);
  Show show{.id = r.required<std::string>("id")};
  return r.finish(std::move(show));
}

// The names given here are the keys that TaskCommand::read looks up, so each must be spelled the
// same in both. `checklist` and `comment` are groups with subcommands of their own and are marked
// as needing one, since neither name alone says what to do.
Command TaskCommand::add_subcommands(Command cmd) {
  cmd.subcommand(TaskListArgs::add_arguments({"list", "List tasks, optionally filtered"}))
      .subcommand(Command{"show", "Show a single task's metadata + body"}.arg(
          {.id = "id", .kind = ArgKind::Positional, .required = true}))
      .subcommand(TaskCreateArgs::add_arguments({"create", "Create a new task"}))
      .subcommand(TaskUpdateArgs::add_arguments({"update", "Update an existing task"}))
      .subcommand(TaskDeleteArgs::add_arguments({"delete", "Delete a task"}))
      .subcommand(ChecklistCommand::add_subcommands(
          Command{"checklist", "Per-task checklist mutations"}.requires_subcommand()))
      .subcommand(CommentCommand::add_subcommands(
          Command{"comment", "Per-task comment thread"}.requires_subcommand()));
  return cmd;
}

ReadResult<TaskCommand> TaskCommand::read(const ArgMatches& m) {
  using C = TaskCommand;
  // Each entry pairs a subcommand name with a function that runs that type's read and wraps the
  // result as a TaskCommand. A new subcommand needs an entry here, an alternative in `choice` and
  // a declaration in add_subcommands.
  return read_choice<C>(m,
                        {
                            {"list", &read_as<C, TaskListArgs, &TaskListArgs::read>},
                            {"show", &read_as<C, Show, &Show::read>},
                            {"create", &read_as<C, TaskCreateArgs, &TaskCreateArgs::read>},
                            {"update", &read_as<C, TaskUpdateArgs, &TaskUpdateArgs::read>},
                            {"delete", &read_as<C, TaskDeleteArgs, &TaskDeleteArgs::read>},
                            {"checklist", &read_as<C, ChecklistCommand, &ChecklistCommand::read>},
                            {"comment", &read_as<C, CommentCommand, &CommentCommand::read>},
                        });
}

}  // namespace corvane::cli
