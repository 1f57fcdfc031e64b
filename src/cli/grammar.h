#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "cli/arg_parser.h"
#include "cli/doc_args.h"
#include "cli/task_args.h"
#include "cli/template_args.h"
#include "cli/workspace_args.h"

namespace corvane::cli {

// The subcommands of corvane-cli, in help order.
struct Commands {
  // init: a new project at `path`; the handler checks the name and the starter.
  struct Init {
    std::filesystem::path path;
    std::string name;
    std::optional<std::string> starter;

    [[nodiscard]] static ReadResult<Init> read(const ArgMatches& m);
    friend bool operator==(const Init&, const Init&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct IndexStats {
    friend bool operator==(const IndexStats&, const IndexStats&) = default;
  };

  std::variant<Init, Status, TaskCommand, DocCommand, SearchArgs, TemplateCommand, ThemeCommand,
               GraphArgs, UpdateFieldsArgs, ExportArgs, ServeArgs, PluginCommand, MeCommand,
               IndexStats>
      choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below the top command, whose matches are `m`.
  [[nodiscard]] static ReadResult<Commands> read(const ArgMatches& m);
  friend bool operator==(const Commands&, const Commands&) = default;
};

// The parsed command line: the global options and the subcommand.
struct Cli {
  std::optional<std::filesystem::path> project;
  bool json = false;
  bool verbose = false;
  Commands command;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<Cli> read(const ArgMatches& m);
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The whole command table of corvane-cli, built afresh for every use.
Command command_tree();

// Parses the process arguments (the program path first) into a Cli, or says what to print
// instead and with which exit code.
[[nodiscard]] std::expected<Cli, ParseExit> parse(std::span<const std::string> args);

// Like parse, but writes help and version to `out` and usage errors to `err` itself and gives
// the exit code instead of a command.
[[nodiscard]] std::expected<Cli, std::uint8_t> parse_or_exit(std::span<const std::string> args,
                                                             std::ostream& out, std::ostream& err);

}  // namespace corvane::cli
