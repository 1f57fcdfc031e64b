/*
 * Passes the project and client name to the stdio MCP server and reports its failure as a command
 * error.
 */
#include "cli/commands/serve.h"

#include "mcp/server.h"

namespace corvane::cli::cmd {

CliStatus serve(const std::optional<std::filesystem::path>& project, const ServeArgs& args) {
  auto done = mcp::server::serve_stdio(project, args.client_name);
  if (!done) return std::unexpected(CliError::message(std::move(done.error())));
  return {};
}

}  // namespace corvane::cli::cmd
