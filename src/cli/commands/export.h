#pragma once

#include <filesystem>
#include <optional>

#include "cli/console.h"
#include "cli/error.h"
#include "cli/workspace_args.h"

namespace corvane::cli::cmd {

// export: the whole project, documents included, as JSON or NDJSON, to standard output byte for
// byte or into the --out file. The output mode plays no part.
[[nodiscard]] CliStatus export_project(const std::optional<std::filesystem::path>& project,
                                       const ExportArgs& args, Console& console);

}  // namespace corvane::cli::cmd
