#include "cli/style.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace corvane::cli::style {
namespace {

std::string wrap(std::string_view before, std::string_view text, std::string_view after) {
  std::string out;
  out.reserve(before.size() + text.size() + after.size());
  out.append(before).append(text).append(after);
  return out;
}

}  // namespace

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

namespace corvane::cli {

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(text[i++]);
      continue;
    }
    const bool crlf = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const char32_t c = unicode::next_code_point(text, i);
    if (c == U'\t' || c == U'\n' || crlf) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      unicode::append_utf8(out, 0x2400 + c);
    } else if (c == 0x7f) {
      unicode::append_utf8(out, 0x2421);
    } else if (c >= 0x80 && c <= 0x9f) {
      unicode::append_utf8(out, 0xfffd);
    } else {
      unicode::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace corvane::cli
