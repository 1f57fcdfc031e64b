#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/error.h"
#include "cli/open_project.h"
#include "common/json_fwd.h"
#include "ops/operation.h"
#include "ops/registry.h"
#include "ops/runner.h"

// The steps every project command shares: open the project, run one operation on it with the
// actor Cli, and hand back or print what came of it.
namespace corvane::cli::cmd {

// What a read call gives back: the Read output, or the error the command reports.
using ReadOutput = std::expected<json::Value, CliError>;

// The runner's error as the command's error, unchanged.
inline CliError as_op(OpError e) { return CliError::op(std::move(e)); }

// Runs a read-only operation. The runner's error is passed to `on_error`; any result but Read is
// the message `wrong_kind`.
template <class OnError>
[[nodiscard]] ReadOutput read_call(const OpContext& ctx, const OperationRegistry& registry,
                                   std::string_view name, json::Value input,
                                   std::string_view wrong_kind, OnError on_error) {
  auto result = runner::run_operation(ctx, registry, name, std::move(input), RunOptions{});
  if (!result) return std::unexpected(on_error(std::move(result.error())));
  OperationResult::Read* read = result->read();
  if (read == nullptr) return std::unexpected(CliError::message(std::string(wrong_kind)));
  return std::move(read->output);
}

// Opens the project found from `project` and makes the read call on it; the message for a
// result of the wrong kind is "expected read result from <name>".
template <class OnError>
[[nodiscard]] ReadOutput read_in_project(const std::optional<std::filesystem::path>& project,
                                         std::string_view name, json::Value input,
                                         OnError on_error) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  return read_call(ctx, registry, name, std::move(input),
                   std::string("expected read result from ") + std::string(name), on_error);
}

// Opens the project found from `project` and runs a changing operation through
// mutate::run_mutation, which prints its result.
[[nodiscard]] CliStatus mutate_in_project(const std::optional<std::filesystem::path>& project,
                                          std::string_view name, json::Value input,
                                          const std::optional<std::string>& idempotency_key,
                                          bool preview, OutputMode mode, Console& console);

// Runs a show command's read: a file that cannot be read is "not found: <what>", any other error
// the runner's; prints the whole output as JSON or as the detail view.
[[nodiscard]] CliStatus show_entity(const std::optional<std::filesystem::path>& project,
                                    std::string_view name, json::Value input,
                                    const std::string& what, OutputMode mode, Console& console);

// The value as pretty JSON on standard output; a failed write is the command's I/O error.
[[nodiscard]] CliStatus print_output(const json::Value& value, Console& console);

// Runs a read-only operation and prints its output as pretty JSON, written straight from what the
// operation reads where it can (the bytes print_output writes for the same output).
[[nodiscard]] CliStatus print_read_output(const OpContext& ctx, const OperationRegistry& registry,
                                          std::string_view name, json::Value input,
                                          Console& console);

}  // namespace corvane::cli::cmd
