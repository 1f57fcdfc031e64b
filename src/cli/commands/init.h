#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/error.h"

namespace corvane::cli::cmd {

// init: creates a project at `path` (as typed), seeded from an optional starter, builds its index
// and prints its root, identifier and what was indexed.
[[nodiscard]] CliStatus init(const std::filesystem::path& path, const std::string& name,
                             const std::optional<std::string>& starter, OutputMode mode,
                             Console& console);

}  // namespace corvane::cli::cmd
