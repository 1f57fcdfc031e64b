#include "cli/commands/project_fields.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "store/fs.h"

namespace corvane::cli::cmd {

CliStatus update_fields(const std::optional<std::filesystem::path>& project,
                        const UpdateFieldsArgs& args, OutputMode mode, Console& console) {
  const std::string shown = args.file.string();
  auto text = store::read_text(args.file);
  if (!text) {
    const IoError* cause = text.error().cause();
    return std::unexpected(CliError::invalid_input(fmt::format(
        "failed to read {}: {}", shown, cause != nullptr ? cause->text : text.error().message())));
  }
  auto fields = json::parse(*text);
  if (!fields) {
    return std::unexpected(CliError::invalid_input(
        fmt::format("{} is not valid JSON: {}", shown, fields.error().to_string())));
  }
  if (!fields->is_array()) {
    return std::unexpected(CliError::invalid_input(
        fmt::format("expected a JSON array of custom fields in {}", shown)));
  }
  return mutate_in_project(project, "project.update_fields",
                           json::Value{{"fields", *std::move(fields)}}, args.idempotency_key,
                           args.preview, mode, console);
}

}  // namespace corvane::cli::cmd
