#pragma once

#include <string>
#include <string_view>

#include "cli/console.h"

// Escape-sequence styles for human output. They style whatever they are given and test nothing:
// callers use them in human mode only.
namespace corvane::cli::style {

std::string dim(std::string_view text);
std::string bold(std::string_view text);
std::string bold_green(std::string_view text);
std::string bold_red(std::string_view text);
std::string cyan(std::string_view text);
std::string bold_cyan(std::string_view text);

// A foreground colour of the 256-colour palette, ended by the default foreground.
std::string fg(int palette_index, std::string_view text);

}  // namespace corvane::cli::style
