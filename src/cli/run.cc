#include "cli/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include "cli/commands/init.h"
#include "cli/commands/serve.h"
#include "cli/commands/status.h"
#include "cli/commands/task.h"
#include "cli/style.h"
#include "logging/logging.h"

namespace corvane::cli {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce the arguments of an aggregate template by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The answer of commands whose handlers do not exist yet.
CliStatus not_available() {
  return std::unexpected(CliError::message("this command is not available yet"));
}

}  // namespace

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
                                  [](const auto&) { return not_available(); },
                              },
                              task.choice);
          },
          [](const auto&) { return not_available(); },
      },
      cli.command.choice);
}

std::uint8_t run(std::span<const std::string> args, Console& console) {
  auto cli = parse(args);
  if (!cli) {
    Writer& stream = cli.error().to_stderr() ? console.err : console.out;
    // Nothing sensible is left to do when the stream itself fails.
    (void)stream.write(cli.error().text);
    return cli.error().exit_code();
  }
  if (cli->verbose) logging::init_logging();
  const OutputMode mode = output_mode(cli->json, console.out_is_terminal);
  auto done = dispatch(*cli, mode, console);
  if (done) return 0;
  std::string text = done.error().to_string();
  if (console.err_is_terminal) text = terminal_text(text);
  // When standard error is gone too, the exit code is all that is left to tell.
  (void)console.err.write(fmt::format("error: {}\n", text));
  return done.error().exit_code();
}

std::uint8_t run(std::span<const std::string> args) {
  // A reader that goes away (`corvane-cli task list | head`) must end the command with its I/O
  // error and exit code, not with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  Console console = Console::standard();
  return run(args, console);
}

}  // namespace corvane::cli
