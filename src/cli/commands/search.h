#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/doc_args.h"
#include "cli/error.h"
#include "common/json_fwd.h"

// The search and graph commands: reads across the whole project.
namespace corvane::cli::cmd {

// Runs "search" with that input and prints the hits as the task table or JSON.
[[nodiscard]] CliStatus print_search(const std::optional<std::filesystem::path>& project,
                                     json::Value input, OutputMode mode, Console& console);

// search: runs "search" and prints the hits, documents among them, as the task table or JSON.
[[nodiscard]] CliStatus search(const std::optional<std::filesystem::path>& project,
                               const SearchArgs& args, OutputMode mode, Console& console);

// graph: runs "graph.read", whole or around `--focus`, and prints it as JSON or as a header line
// and one line per node.
[[nodiscard]] CliStatus graph(const std::optional<std::filesystem::path>& project,
                              const GraphArgs& args, OutputMode mode, Console& console);

// The human view of a graph: "graph: N nodes · M edges", an empty line, then "  <kind> <id>
// <label>" per node, made safe for a terminal.
std::string graph_lines(const json::Value& graph);

}  // namespace corvane::cli::cmd
