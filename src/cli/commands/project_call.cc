#include "cli/commands/project_call.h"

#include "cli/commands/mutate.h"
#include "cli/output.h"

namespace corvane::cli::cmd {

CliStatus mutate_in_project(const std::optional<std::filesystem::path>& project,
                            std::string_view name, json::Value input,
                            const std::optional<std::string>& idempotency_key, bool preview,
                            OutputMode mode, Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  return mutate::run_mutation(ctx, registry, name, std::move(input), idempotency_key, preview,
                              mode, console);
}

CliStatus print_output(const json::Value& value, Console& console) {
  if (auto ok = print_json(console.out, value); !ok) {
    return std::unexpected(CliError::io(std::move(ok.error())));
  }
  return {};
}

}  // namespace corvane::cli::cmd
