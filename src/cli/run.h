#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/console.h"
#include "cli/error.h"
#include "cli/grammar.h"

namespace corvane::cli {

// Json when asked for, or when standard output is no terminal; Human otherwise.
OutputMode output_mode(bool json);
OutputMode output_mode(bool json, bool stdout_is_terminal);

// Runs the one command the process arguments (the program path first) name, on the process's
// standard streams, and gives the exit code.
std::uint8_t run(std::span<const std::string> args);

// As run, printing through the given console.
std::uint8_t run(std::span<const std::string> args, Console& console);

// Calls the handler of the parsed command.
[[nodiscard]] CliStatus dispatch(const Cli& cli, OutputMode mode, Console& console);

}  // namespace corvane::cli
