#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/arg_parser.h"

namespace corvane::cli {

// update-fields: replace the project's custom-field definitions from a JSON file.
struct UpdateFieldsArgs {
  std::filesystem::path file;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<UpdateFieldsArgs> read(const ArgMatches& m);
  friend bool operator==(const UpdateFieldsArgs&, const UpdateFieldsArgs&) = default;
};

// export: the whole project; `format` as typed, `out` absent for standard output.
struct ExportArgs {
  std::string format = "json";
  std::optional<std::filesystem::path> out;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<ExportArgs> read(const ArgMatches& m);
  friend bool operator==(const ExportArgs&, const ExportArgs&) = default;
};

// serve: the MCP server; `client_name` is the actor until the client names itself.
struct ServeArgs {
  std::string client_name = "unknown";

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<ServeArgs> read(const ArgMatches& m);
  friend bool operator==(const ServeArgs&, const ServeArgs&) = default;
};

// The subcommands of `plugin`: list only.
struct PluginCommand {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };

  std::variant<List> choice;

  // Reads the subcommand given below `plugin`, whose matches are `m`.
  [[nodiscard]] static ReadResult<PluginCommand> read(const ArgMatches& m);
  friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

// The subcommands of `me`, in help order: show, set, clear.
struct MeCommand {
  struct Show {
    friend bool operator==(const Show&, const Show&) = default;
  };
  // me set: both values as typed; the handler trims and checks them.
  struct Set {
    std::string id;
    std::string display_name;

    [[nodiscard]] static ReadResult<Set> read(const ArgMatches& m);
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };

  std::variant<Show, Set, Clear> choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `me`, whose matches are `m`.
  [[nodiscard]] static ReadResult<MeCommand> read(const ArgMatches& m);
  friend bool operator==(const MeCommand&, const MeCommand&) = default;
};

}  // namespace corvane::cli
