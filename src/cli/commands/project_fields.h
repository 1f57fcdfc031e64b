#pragma once

#include <filesystem>
#include <optional>

#include "cli/console.h"
#include "cli/error.h"
#include "cli/workspace_args.h"

namespace corvane::cli::cmd {

// update-fields: replaces the project's custom-field definitions with the JSON array in --file,
// through "project.update_fields". The file is checked before the project is looked for.
[[nodiscard]] CliStatus update_fields(const std::optional<std::filesystem::path>& project,
                                      const UpdateFieldsArgs& args, OutputMode mode,
                                      Console& console);

}  // namespace corvane::cli::cmd
