/*
 * Carries out the steps that project commands share: open the project, build the registry, run an
 * operation and print or return the outcome. Changing operations go on to mutate::run_mutation,
 * while show commands read through read_in_project and then choose between JSON and the detail
 * view. Errors from opening the project are returned as they are; runner errors are first turned
 * into command errors.
 */
#include "cli/commands/project_call.h"

#include "cli/commands/mutate.h"
#include "cli/output.h"
#include "common/json_writer.h"

namespace corvane::cli::cmd {

CliStatus mutate_in_project(const std::optional<std::filesystem::path>& project,
                            std::string_view name, json::Value input,
                            const std::optional<std::string>& idempotency_key, bool preview,
                            OutputMode mode, Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  return mutate::run_mutation(ctx, registry, name, std::move(input), idempotency_key, preview, mode,
                              console);
}

CliStatus show_entity(const std::optional<std::filesystem::path>& project, std::string_view name,
                      json::Value input, const std::string& what, OutputMode mode,
                      Console& console) {
  // A file that cannot be read is, to the person asking, something that is not there.
  auto not_found = [&](OpError e) {
    if (e.kind() == OpError::Kind::Fs) return CliError::not_found(what);
    return CliError::op(std::move(e));
  };
  // The mapping above applies to errors of the operation alone; a project that fails to open keeps
  // its own error.
  auto read = read_in_project(project, name, std::move(input), not_found);
  if (!read) return std::unexpected(std::move(read.error()));
  if (mode == OutputMode::Json) return print_output(*read, console);
  print_entity_detail(console.out, *read);
  return {};
}

CliStatus print_output(const json::Value& value, Console& console) {
  if (auto ok = print_json(console.out, value); !ok) {
    return std::unexpected(CliError::io(std::move(ok.error())));
  }
  return {};
}

CliStatus print_read_output(const OpContext& ctx, const OperationRegistry& registry,
                            std::string_view name, json::Value input, Console& console) {
  std::string text;
  json::PrettyWriter w(text);
  // The writer fills a local string that is printed after the read succeeds, so a read that fails
  // halfway leaves no partial JSON on standard output.
  if (auto ok = runner::run_read_pretty(ctx, registry, name, std::move(input), w); !ok) {
    return std::unexpected(as_op(std::move(ok.error())));
  }
  if (auto ok = print_json_text(console.out, std::move(text)); !ok) {
    return std::unexpected(CliError::io(std::move(ok.error())));
  }
  return {};
}

}  // namespace corvane::cli::cmd
