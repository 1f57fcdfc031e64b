/*
 * Styles terminal text by putting escape sequences before and after it, all through one helper
 * that fills a string reserved at its final size.
 */
#include "cli/style.h"

#include <fmt/format.h>

namespace corvane::cli::style {
namespace {

std::string wrap(std::string_view before, std::string_view text, std::string_view after) {
  std::string out;
  out.reserve(before.size() + text.size() + after.size());
  out.append(before).append(text).append(after);
  return out;
}

}  // namespace

// The closing 0 ends every attribute, not just dimness, so dim text placed inside another style
// ends that style too; cyan and fg close with 39, which resets the foreground alone.
std::string dim(std::string_view text) { return wrap("\x1b[2m", text, "\x1b[0m"); }
std::string bold(std::string_view text) { return wrap("\x1b[1m", text, "\x1b[0m"); }
std::string bold_green(std::string_view text) {
  return wrap("\x1b[1m\x1b[32m", text, "\x1b[39m\x1b[0m");
}
std::string bold_red(std::string_view text) {
  return wrap("\x1b[1m\x1b[31m", text, "\x1b[39m\x1b[0m");
}
std::string cyan(std::string_view text) { return wrap("\x1b[36m", text, "\x1b[39m"); }
std::string bold_cyan(std::string_view text) {
  return wrap("\x1b[36m\x1b[1m", text, "\x1b[0m\x1b[39m");
}

std::string fg(int palette_index, std::string_view text) {
  return wrap(fmt::format("\x1b[38;5;{}m", palette_index), text, "\x1b[39m");
}

}  // namespace corvane::cli::style
