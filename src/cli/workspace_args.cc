/*
 * Declares the arguments of several commands and reads the parsed matches back into typed structs.
 * The add functions register ids on a Command; the read functions fetch the same ids through a
 * FieldReader, whose finish call yields the struct or the failure. Commands with subcommands
 * instead map the chosen name to a reader that fills a variant. Ids and subcommand names are plain
 * strings, so both sides must change together.
 */
#include "cli/workspace_args.h"

namespace corvane::cli {

Command UpdateFieldsArgs::add_arguments(Command cmd) {
  // The chain's result is dropped and cmd itself is returned, so these calls have to modify cmd in
  // place.
  cmd.group("UpdateFieldsArgs")
      .arg({.id = "file",
            .required = true,
            .rule = rules::path,
            .help = "Path to a JSON file whose top-level shape is `[{ id, label, kind, ... }]`"})
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

ReadResult<UpdateFieldsArgs> UpdateFieldsArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  UpdateFieldsArgs a{
      .file = r.required<std::filesystem::path>("file"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command ExportArgs::add_arguments(Command cmd) {
  cmd.group("ExportArgs")
      .arg({.id = "format",
            .default_value = "json",
            .help = "`json` (single object) or `ndjson` (one row per line)"})
      .arg({.id = "out", .rule = rules::path, .help = "Write to this path. Default: stdout"});
  return cmd;
}

ReadResult<ExportArgs> ExportArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  ExportArgs a{
      .format = r.required<std::string>("format"),
      .out = r.optional<std::filesystem::path>("out"),
  };
  return r.finish(std::move(a));
}

Command ServeArgs::add_arguments(Command cmd) {
  cmd.group("ServeArgs")
      .arg({.id = "client_name",
            .default_value = "unknown",
            .help = "Identifier recorded as the actor on every audit row. Overridden by the "
                    "`clientInfo.name` field of the MCP `initialize` request when the client "
                    "supplies one"});
  return cmd;
}

ReadResult<ServeArgs> ServeArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  ServeArgs a{.client_name = r.required<std::string>("client_name")};
  return r.finish(std::move(a));
}

ReadResult<PluginCommand> PluginCommand::read(const ArgMatches& m) {
  return read_choice<PluginCommand>(m, {{"list", &read_unit<PluginCommand, List>}});
}

ReadResult<MeCommand::Set> MeCommand::Set::read(const ArgMatches& m) {
  FieldReader r(m);
  Set set{
      .id = r.required<std::string>("id"),
      .display_name = r.required<std::string>("display_name"),
  };
  return r.finish(std::move(set));
}

Command MeCommand::add_subcommands(Command cmd) {
  cmd.subcommand({"show", "Print the current identity (display name + id)"})
      .subcommand(Command{"set", "Set the identity. Both flags required"}
                      .group("Set")
                      .arg({.id = "id", .required = true})
                      .arg({.id = "display_name", .required = true}))
      .subcommand({"clear", "Clear the identity"});
  return cmd;
}

ReadResult<MeCommand> MeCommand::read(const ArgMatches& m) {
  using C = MeCommand;
  // Only `set` carries fields and goes through its own read; the other two become empty
  // alternatives. The names must match those registered in add_subcommands.
  return read_choice<C>(m, {
                               {"show", &read_unit<C, Show>},
                               {"set", &read_as<C, Set, &Set::read>},
                               {"clear", &read_unit<C, Clear>},
                           });
}

}  // namespace corvane::cli
