/*
 * Turns a parsed checklist or comment subcommand into one named operation with a JSON input, and
 * runs it on the project. Both entry points visit the held alternative. The branches that change
 * something go through one shared callable, which already holds the project, the output mode and
 * the console, so a branch supplies the operation name, its input and the idempotency key. Two
 * branches do more: adding a comment rewords one particular failure, and listing comments reads
 * and prints the thread itself.
 */
#include "cli/commands/companion.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/output.h"
#include "cli/style.h"
#include "common/overloaded.h"

namespace corvane::cli::cmd {
namespace {

// Runs one changing subcommand's operation; these commands have no preview.
auto changing_call(const std::optional<std::filesystem::path>& project, OutputMode mode,
                   Console& console) {
  // The closure keeps references to the project path and the console, so it must not outlive the
  // caller's arguments; both callers use it up within the same call.
  return [&project, mode, &console](const char* name, json::Value input,
                                    const std::optional<std::string>& key) {
    return mutate_in_project(project, name, std::move(input), key, false, mode, console);
  };
}

// Whether the error is the refusal of a task's own file, tasks/<id>.md: a comment added to a task
// that is not there is, to the person asking, "not found" as task show says it.
bool about_task_file(const CliError& err, std::string_view task_id) {
  // Null when the error does not come from an operation, in which case there is no path to
  // compare.
  const OpError* op = err.op_error();
  if (op == nullptr || op->kind() != OpError::Kind::Fs) return false;
  const std::filesystem::path path(op->path());
  // Just the last two path components count, so the project's location does not matter: for id T1,
  // "/p/tasks/T1.md" matches, while "/p/docs/T1.md" and "/p/tasks/T2.md" do not.
  return path.filename() == std::string(task_id) + ".md" &&
         path.parent_path().filename() == "tasks";
}

}  // namespace

std::string comment_lines(const json::Value& comments) {
  std::string out;
  if (!comments.is_array()) return out;
  for (const json::Value& c : comments) {
    // Each comment ends with its own line feed, so the result can be written as it is: created_at
    // "t1", author "a1" and body "ok" give "[t1] a1: ok".
    out += fmt::format("[{}] {}: {}\n", text_or(c, "created_at", ""), text_or(c, "author", "?"),
                       text_or(c, "body", ""));
  }
  return out;
}

CliStatus task_checklist(const std::optional<std::filesystem::path>& project, OutputMode mode,
                         const ChecklistCommand& command, Console& console) {
  auto mutation = changing_call(project, mode, console);
  // There is no catch-all branch, so a new alternative needs its own lambda here, returning the
  // same type as the others because std::visit demands a single one.
  return std::visit(
      Overloaded{
          [&](const ChecklistAddArgs& a) {
            return mutation("checklist.add", json::Value{{"task_id", a.task_id}, {"text", a.text}},
                            a.idempotency_key);
          },
          [&](const ChecklistEditArgs& a) {
            return mutation(
                "checklist.update",
                json::Value{{"task_id", a.task_id}, {"item_id", a.item_id}, {"text", a.text}},
                a.idempotency_key);
          },
          [&](const ChecklistToggleArgs& a) {
            // The test below asks whether a value was given, not whether it is true: a given false
            // is still sent as "done": false, and just an absent one leaves the key out.
            json::Value in{{"task_id", a.task_id}, {"item_id", a.item_id}};
            // Without --done the operation flips the item.
            if (a.done) in["done"] = *a.done;
            return mutation("checklist.toggle", std::move(in), a.idempotency_key);
          },
          [&](const ChecklistDeleteArgs& a) {
            return mutation("checklist.delete",
                            json::Value{{"task_id", a.task_id}, {"item_id", a.item_id}},
                            a.idempotency_key);
          },
      },
      command.choice);
}

CliStatus task_comment(const std::optional<std::filesystem::path>& project, OutputMode mode,
                       const CommentCommand& command, Console& console) {
  auto mutation = changing_call(project, mode, console);
  return std::visit(
      Overloaded{
          [&](const CommentAddArgs& a) -> CliStatus {
            // An author that was not given leaves the key out of the input instead of sending
            // null.
            json::Value in{{"task_id", a.task_id}, {"body", a.body}};
            if (a.author) in["author"] = *a.author;
            auto added = mutation("comment.add", std::move(in), a.idempotency_key);
            // Checked after the failure, so the operation itself decides whether the task is
            // there. Errors about other files, or of another kind, are returned unchanged.
            if (!added && about_task_file(added.error(), a.task_id)) {
              return std::unexpected(CliError::not_found("task " + a.task_id));
            }
            return added;
          },
          [&](const CommentEditArgs& a) {
            return mutation(
                "comment.update",
                json::Value{{"task_id", a.task_id}, {"comment_id", a.comment_id}, {"body", a.body}},
                a.idempotency_key);
          },
          [&](const CommentDeleteArgs& a) {
            return mutation("comment.delete",
                            json::Value{{"task_id", a.task_id}, {"comment_id", a.comment_id}},
                            a.idempotency_key);
          },
          [&](const CommentListArgs& a) -> CliStatus {
            auto comments =
                read_in_project(project, "comment.list", json::Value{{"task_id", a.task_id}}, as_op);
            if (!comments) return std::unexpected(std::move(comments.error()));
            // Here the outcome of printing becomes the command's status, unlike in the human
            // branch below, which drops the write result.
            if (mode == OutputMode::Json) return print_output(*comments, console);
            // Human output is for a person watching; a terminal that went away fails nothing.
            if (std::string lines = comment_lines(*comments); !lines.empty()) {
              (void)console.out.write(lines);
            }
            // Also reached for a thread without comments, which prints nothing and succeeds.
            return {};
          },
      },
      command.choice);
}

}  // namespace corvane::cli::cmd
