/*
 * Assembles the whole command tree and turns an argument list into a Cli value. command_tree
 * builds the tree from Cli and Commands, parse matches the arguments against it and reads the
 * result, and parse_or_exit adds the printing and exit code for a failed parse. Command names and
 * argument ids appear twice, once where the tree is built and once where the matches are read, and
 * the two must agree.
 */
#include "cli/grammar.h"

#include "common/version.h"

namespace corvane::cli {

ReadResult<Commands::Init> Commands::Init::read(const ArgMatches& m) {
  FieldReader r(m);
  // starter has no default in the tree, so an omitted one arrives as nullopt; the `empty` default
  // that the help names is not filled in here.
  Init init{
      .path = r.required<std::filesystem::path>("path"),
      .name = r.required<std::string>("name"),
      .starter = r.optional<std::string>("starter"),
  };
  return r.finish(std::move(init));
}

Command Commands::add_subcommands(Command cmd) {
  Command init =
      Command{"init", "Initialize a new project at the given path"}
          .group("Init")
          .arg({.id = "path", .kind = ArgKind::Positional, .required = true, .rule = rules::path})
          .arg({.id = "name", .required = true})
          .arg({.id = "starter",
                .help = "Starter content to seed: `empty|sample|personal|marketing` "
                        "(`empty` is the default)"});
  // Commands with subcommands of their own are marked requires_subcommand, so a bare `task` is not
  // a complete command. status and index-stats take no arguments of their own and need just a name
  // and a description, as does `plugin list`, which is attached inline.
  cmd.subcommand(std::move(init))
      .subcommand({"status", "Show project info + task counts"})
      .subcommand(
          TaskCommand::add_subcommands(Command{"task", "Task operations"}.requires_subcommand()))
      .subcommand(
          DocCommand::add_subcommands(Command{"doc", "Doc operations"}.requires_subcommand()))
      .subcommand(
          SearchArgs::add_arguments({"search", "FTS5 search across tasks (and optionally docs)"}))
      .subcommand(TemplateCommand::add_subcommands(
          Command{"template", "Template listing + instantiation"}.requires_subcommand()))
      .subcommand(ThemeCommand::add_subcommands(
          Command{"theme", "Theme listing + manifest read"}.requires_subcommand()))
      .subcommand(GraphArgs::add_arguments({"graph", "Knowledge-graph snapshot"}))
      .subcommand(UpdateFieldsArgs::add_arguments(
          {"update-fields", "Update the project's custom-field schema"}))
      .subcommand(
          ExportArgs::add_arguments({"export", "Export the entire project as JSON or NDJSON"}))
      .subcommand(ServeArgs::add_arguments(
          {"serve",
           "Run an MCP server over stdio. Bridges the ops layer to any MCP client (Claude "
           "Desktop, Claude Code, Cursor, Zed, Continue)"}))
      .subcommand(Command{"plugin", "Plugin manifest listing (T-032 v1 — runner ships in v2)"}
                      .requires_subcommand()
                      .subcommand({"list", "List installed plugin manifests"}))
      .subcommand(MeCommand::add_subcommands(
          Command{"me", "Manage the per-machine app identity used by \"Assign to me\""}
              .requires_subcommand()))
      .subcommand({"index-stats", "Show index health statistics vs. the on-disk Markdown corpus"});
  return cmd;
}

ReadResult<Commands> Commands::read(const ArgMatches& m) {
  using C = Commands;
  // read_unit serves status and index-stats, which have nothing to read; the other rows hand their
  // matches to the read function of the chosen type.
  return read_choice<C>(
      m, {
             {"init", &read_as<C, Init, &Init::read>},
             {"status", &read_unit<C, Status>},
             {"task", &read_as<C, TaskCommand, &TaskCommand::read>},
             {"doc", &read_as<C, DocCommand, &DocCommand::read>},
             {"search", &read_as<C, SearchArgs, &SearchArgs::read>},
             {"template", &read_as<C, TemplateCommand, &TemplateCommand::read>},
             {"theme", &read_as<C, ThemeCommand, &ThemeCommand::read>},
             {"graph", &read_as<C, GraphArgs, &GraphArgs::read>},
             {"update-fields", &read_as<C, UpdateFieldsArgs, &UpdateFieldsArgs::read>},
             {"export", &read_as<C, ExportArgs, &ExportArgs::read>},
             {"serve", &read_as<C, ServeArgs, &ServeArgs::read>},
             {"plugin", &read_as<C, PluginCommand, &PluginCommand::read>},
             {"me", &read_as<C, MeCommand, &MeCommand::read>},
             {"index-stats", &read_unit<C, IndexStats>},
         });
}

Command Cli::add_arguments(Command cmd) {
  cmd.group("Cli")
      .arg({.id = "project",
            .value_name = "PATH",
            .rule = rules::path,
            .help = "Project root. Defaults to walking up from CWD looking for "
                    "`.corvane/project.json`",
            .global = true})
      .arg({.id = "json",
            .kind = ArgKind::Flag,
            .help = "Emit JSON instead of pretty output. Auto-engages when stdout is a pipe",
            .global = true})
      .arg({.id = "verbose",
            .kind = ArgKind::Flag,
            .short_name = 'v',
            .help = "Verbose logging to stderr",
            .global = true});
  // The tree is moved into add_subcommands and taken back, so the settings that follow have to act
  // on the returned value.
  cmd = Commands::add_subcommands(std::move(cmd));
  cmd.requires_subcommand();
  cmd.about = "Corvane — local-first project management. Plain files. Real projects.";
  cmd.version = std::string(kVersion);
  return cmd;
}

// Reads in two steps: the global options first, then the subcommand. A failure in the first step
// returns before the subcommand is looked at, so a bad option is reported ahead of a bad
// subcommand.
ReadResult<Cli> Cli::read(const ArgMatches& m) {
  FieldReader r(m);
  Cli cli{
      .project = r.optional<std::filesystem::path>("project"),
      .json = r.required<bool>("json"),
      .verbose = r.required<bool>("verbose"),
  };
  auto read = r.finish(std::move(cli));
  if (!read) return read;
  auto command = Commands::read(m);
  if (!command) return std::unexpected(std::move(command.error()));
  read->command = std::move(*command);
  return read;
}

// Builds a fresh tree on every call. The empty description is replaced when add_arguments sets
// about.
Command command_tree() { return Cli::add_arguments(Command{"corvane-cli", ""}); }

// Failures become a ParseExit by two routes: parse_args already returns one, while a failed read
// has its message turned into one by usage_error.
std::expected<Cli, ParseExit> parse(std::span<const std::string> args) {
  auto matches = parse_args(command_tree(), args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = Cli::read(*matches);
  if (!cli) {
    // The tree used for parsing was a temporary, so a second one is built for wording the error.
    const Command tree = command_tree();
    return std::unexpected(usage_error(tree, display_name(tree, args), cli.error().message));
  }
  return std::move(*cli);
}

// Does not end the process itself: on failure it writes the text to the stream the ParseExit asks
// for and returns the exit code for the caller to use.
std::expected<Cli, std::uint8_t> parse_or_exit(std::span<const std::string> args, std::ostream& out,
                                               std::ostream& err) {
  auto cli = parse(args);
  if (cli) return std::move(*cli);
  std::ostream& stream = cli.error().to_stderr() ? err : out;
  // Nothing sensible is left to do when the stream itself fails.
  stream << cli.error().text << std::flush;
  return std::unexpected(cli.error().exit_code());
}

}  // namespace corvane::cli
