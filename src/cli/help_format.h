#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/arg_parser.h"

namespace corvane::cli {

// A command and the commands above it, the top command first.
using CommandPath = std::span<const Command* const>;

// Text of the built-in help subcommand in command lists.
inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// The argument as usage lines and messages show it: `<ID>`, `--preview`, `--title <TITLE>`.
std::string arg_display(const Arg& a);

// The full name of the command, as in "corvane-cli task create".
std::string command_display(CommandPath path, std::string_view bin);

// The usage line without its heading: "corvane-cli task create [OPTIONS] --title <TITLE>".
std::string usage_line(CommandPath path, std::string_view bin);

// The help page of the last command of the path.
std::string render_help(CommandPath path, std::string_view bin);

// "error: {message}", the usage line and the pointer to --help, each part set off by an empty line.
std::string render_usage_error(CommandPath path, std::string_view bin, std::string_view message);

}  // namespace corvane::cli
