#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/error.h"
#include "common/time.h"

namespace corvane::cli::cmd {

// index-stats: how far the project's index is in step with its files.
[[nodiscard]] CliStatus index_stats(const std::optional<std::filesystem::path>& project,
                                    OutputMode mode, Console& console);

// The instant as "YYYY-MM-DD HH:MM:SS UTC", whole seconds.
std::string utc_seconds_text(const Instant& t);

}  // namespace corvane::cli::cmd
