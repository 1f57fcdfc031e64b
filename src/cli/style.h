#pragma once

#include <string>
#include <string_view>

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

namespace corvane::cli {

// Text from files, plugins or clients made harmless for a terminal: control characters other than
// tab, line feed and the carriage return of a CRLF become their control pictures (U+2400 plus the
// code, DEL U+2421), C1 controls and ill-formed UTF-8 become U+FFFD. Without this, an escape
// sequence inside a shared file could rewrite the screen of whoever lists it.
std::string terminal_text(std::string_view text);

}  // namespace corvane::cli
