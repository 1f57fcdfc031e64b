#include "cli/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include "cli/commands/companion.h"
#include "cli/commands/doc.h"
#include "cli/commands/export.h"
#include "cli/commands/index_stats.h"
#include "cli/commands/init.h"
#include "cli/commands/me.h"
#include "cli/commands/plugin.h"
#include "cli/commands/project_fields.h"
#include "cli/commands/search.h"
#include "cli/commands/serve.h"
#include "cli/commands/status.h"
#include "cli/commands/task.h"
#include "cli/commands/template.h"
#include "cli/style.h"
#include "common/diag.h"
#include "common/overloaded.h"
#include "frontend/open_project.h"
#include "logging/logging.h"

namespace corvane::cli {
OutputMode output_mode(bool json, bool stdout_is_terminal) {
  return json || !stdout_is_terminal ? OutputMode::Json : OutputMode::Human;
}

OutputMode output_mode(bool json) { return output_mode(json, is_terminal(STDOUT_FILENO)); }

CliStatus dispatch(const Cli& cli, OutputMode mode, Console& console) {
  return std::visit(
      Overloaded{
          [&](const Commands::Init& a) {
            return cmd::init(a.path, a.name, a.starter, mode, console);
          },
          [&](const Commands::Status&) { return cmd::status(cli.project, mode, console); },
          [&](const ServeArgs& a) { return cmd::serve(cli.project, a); },
          [&](const TaskCommand& task) {
            return std::visit(Overloaded{
                                  [&](const TaskListArgs& a) {
                                    return cmd::task_list(cli.project, a, mode, console);
                                  },
                                  [&](const TaskCommand::Show& a) {
                                    return cmd::task_show(cli.project, a.id, mode, console);
                                  },
                                  [&](const TaskCreateArgs& a) {
                                    return cmd::task_create(cli.project, a, mode, console);
                                  },
                                  [&](const TaskUpdateArgs& a) {
                                    return cmd::task_update(cli.project, a, mode, console);
                                  },
                                  [&](const TaskDeleteArgs& a) {
                                    return cmd::task_delete(cli.project, a, mode, console);
                                  },
                                  [&](const ChecklistCommand& c) {
                                    return cmd::task_checklist(cli.project, mode, c, console);
                                  },
                                  [&](const CommentCommand& c) {
                                    return cmd::task_comment(cli.project, mode, c, console);
                                  },
                              },
                              task.choice);
          },
          [&](const DocCommand& doc) {
            return std::visit(Overloaded{
                                  [&](const DocCommand::Show& a) {
                                    return cmd::doc_show(cli.project, a.rel_path, mode, console);
                                  },
                                  [&](const DocUpdateArgs& a) {
                                    return cmd::doc_update(cli.project, a, mode, console);
                                  },
                                  [&](const DocDeleteArgs& a) {
                                    return cmd::doc_delete(cli.project, a, mode, console);
                                  },
                              },
                              doc.choice);
          },
          [&](const SearchArgs& a) { return cmd::search(cli.project, a, mode, console); },
          [&](const GraphArgs& a) { return cmd::graph(cli.project, a, mode, console); },
          [&](const TemplateCommand& t) {
            return std::visit(Overloaded{
                                  [&](const TemplateCommand::List& a) {
                                    return cmd::template_list(cli.project, a.kind, mode, console);
                                  },
                                  [&](const TemplateNewTaskArgs& a) {
                                    return cmd::template_new_task(cli.project, a, mode, console);
                                  },
                                  [&](const TemplateNewDocArgs& a) {
                                    return cmd::template_new_doc(cli.project, a, mode, console);
                                  },
                              },
                              t.choice);
          },
          [&](const ThemeCommand& t) {
            return std::visit(Overloaded{
                                  [&](const ThemeCommand::List&) {
                                    return cmd::theme_list(cli.project, mode, console);
                                  },
                                  [&](const ThemeCommand::Show& a) {
                                    return cmd::theme_show(cli.project, a.id, mode, console);
                                  },
                              },
                              t.choice);
          },
          [&](const UpdateFieldsArgs& a) {
            return cmd::update_fields(cli.project, a, mode, console);
          },
          [&](const ExportArgs& a) { return cmd::export_project(cli.project, a, console); },
          [&](const PluginCommand&) { return cmd::plugin_list(mode, console); },
          [&](const MeCommand& m) { return cmd::me(m, mode, console); },
          [&](const Commands::IndexStats&) {
            return cmd::index_stats(cli.project, mode, console);
          },
      },
      cli.command.choice);
}

std::uint8_t run(std::span<const std::string> args, Console& console) {
  CliStatus done;
  // The one place where a stray exception (memory running out, a JSON value of another type than
  // its reader takes) ends the command: with an error and its exit code, never without a word.
  try {
    auto cli = parse(args);
    if (!cli) {
      Writer& stream = cli.error().to_stderr() ? console.err : console.out;
      // Nothing sensible is left to do when the stream itself fails.
      (void)stream.write(cli.error().text);
      return cli.error().exit_code();
    }
    if (cli->verbose) logging::init_logging();
    const OutputMode mode = output_mode(cli->json, console.out_is_terminal);
    done = dispatch(*cli, mode, console);
  } catch (const std::exception& e) {
    done = std::unexpected(CliError::op(OpError::internal(e.what())));
  } catch (...) {
    done = std::unexpected(CliError::op(OpError::internal("unknown failure")));
  }
  if (done) return 0;
  std::string text = done.error().to_string();
  if (console.err_is_terminal) text = terminal_text(text);
  // When standard error is gone too, the exit code is all that is left to tell.
  (void)console.err.write(fmt::format("error: {}\n", text));
  return done.error().exit_code();
}

namespace {

// SQLite reads the index file through a memory map, and the log's index through another: a file
// that another program cuts short while a read goes through its map ends the read with SIGBUS.
// The process says so and ends with the exit code of an index error, rather than without a word.
// What it committed before stands, and the next command meets the damage and mends it.
extern "C" void on_bus_error(int) {
  static constexpr char kText[] =
      "error: index error: a file of the index that this process read through a memory map was "
      "cut short under it by another program; run the command again\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(1);
}

}  // namespace

std::uint8_t run(std::span<const std::string> args) {
  // A reader that goes away (`corvane-cli task list | head`) must end the command with its I/O
  // error and exit code, not with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction bus {};
  bus.sa_handler = &on_bus_error;
  ::sigemptyset(&bus.sa_mask);
  (void)::sigaction(SIGBUS, &bus, nullptr);
  // What the library mends on its own while a command runs (a server's rebuild among them).
  diag::set_notice_printer(&frontend::warn_user);
  Console console = Console::standard();
  return run(args, console);
}

}  // namespace corvane::cli
