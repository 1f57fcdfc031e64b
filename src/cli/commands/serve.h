#pragma once

#include <filesystem>
#include <optional>

#include "cli/error.h"
#include "cli/workspace_args.h"

namespace corvane::cli::cmd {

// serve: runs the MCP server on standard input and output until the client closes standard
// input. Standard output carries nothing but the server's messages.
[[nodiscard]] CliStatus serve(const std::optional<std::filesystem::path>& project,
                              const ServeArgs& args);

}  // namespace corvane::cli::cmd
