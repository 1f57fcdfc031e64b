#pragma once

#include <filesystem>
#include <optional>

#include "cli/console.h"
#include "cli/error.h"

namespace corvane::cli::cmd {

// status: the opened project's root, name, schema version and number of indexed tasks.
[[nodiscard]] CliStatus status(const std::optional<std::filesystem::path>& project, OutputMode mode,
                               Console& console);

}  // namespace corvane::cli::cmd
