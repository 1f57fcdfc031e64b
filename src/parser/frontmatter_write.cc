#include "parser/frontmatter.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "parser/frontmatter_chars.h"

// The front-matter writer: when a text may be written plain and how it is quoted otherwise, and
// the description, extra and nested-value forms built on that.
namespace corvane::frontmatter {

// ---- quoting ----

namespace {

// Characters a YAML reader refuses or takes for line breaks, and the byte order mark: never
// written raw.
bool is_unsafe_char(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         c == 0xfeff || c == 0xfffe || c == 0xffff;
}

// Whether the text, written plain after "key: " (or as a key at the start of a line), is read
// back by a YAML reader as one scalar holding exactly this text. Type resolution is not checked.
bool plain_form_is_scalar(std::string_view s, bool as_key) {
  if (s.empty()) return false;
  if (!unicode::is_valid_utf8(s)) return false;
  const char first = s.front();
  const bool next_blank = s.size() < 2 || s[1] == ' ' || s[1] == '\t';
  switch (first) {
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`': return false;
    case '-':
    case '?':
    case ':':
      if (next_blank) return false;
      break;
    default: break;
  }
  if (first == ' ' || first == '\t' || s.back() == ' ' || s.back() == '\t') return false;
  if (s.back() == ':') return false;
  if (as_key && (s.starts_with("---") || s.starts_with("..."))) return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == ':' && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
    if ((s[i] == ' ' || s[i] == '\t') && s[i + 1] == '#') return false;
  }
  for (std::size_t i = 0; i < s.size();) {
    if (is_unsafe_char(unicode::next_code_point(s, i))) return false;
  }
  return true;
}

// Whether the text reads as a float under the usual decimal rules, "inf", "infinity" and "nan"
// included in any letter case.
bool reads_as_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

bool needs_quotes(std::string_view s) {
  switch (s.front()) {
    case '!':
    case '"':
    case '#':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '-':
    case ':':
    case '>':
    case '?':
    case '@':
    case '`':
    case '|': return true;
    default: break;
  }
  static constexpr std::string_view kWords[] = {"~",   "no",   "on",   "yes",
                                                "off", "true", "null", "false"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  if (s.find_first_of("\n\"#:") != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (reads_as_float(s)) return true;
  // What the reader would not give back unchanged: flow indicators, controls, line separators,
  // edge tabs, and plain texts that resolve to another type (".inf", "null" ...).
  if (!plain_form_is_scalar(s, false)) return true;
  return !resolve_plain_scalar(s).is_string();
}

}  // namespace

std::string yaml_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next_code_point(text, i);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c == 0x2028 || c == 0x2029 || c == 0xfeff || c == 0xfffe || c == 0xffff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string yaml_quote_scalar(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (needs_quotes(text)) return yaml_double_quoted(text);
  return std::string(text);
}

std::string yaml_raw_scalar(std::string_view text) {
  if (plain_form_is_scalar(text, false) && resolve_plain_scalar(text).is_string()) {
    return std::string(text);
  }
  return yaml_double_quoted(text);
}

std::string yaml_key(std::string_view text) {
  if (plain_form_is_scalar(text, true) && yaml_key_text(resolve_plain_scalar(text)) == text) {
    return std::string(text);
  }
  return yaml_double_quoted(text);
}

// ---- writing ----

namespace {

// A YAML reader gives up on a key whose ":" comes more than 1024 characters after its start.
constexpr std::size_t kMaxImplicitKey = 1000;

// Appends a mapping key and ": " at a line start indented by `indent`; a key too long for the
// usual form is written as an explicit "? key" line.
void append_key(std::string& out, std::size_t indent, std::string_view key) {
  const std::string written = yaml_key(key);
  if (written.size() > kMaxImplicitKey) {
    out += "? ";
    out += written;
    out += '\n';
    out.append(indent, ' ');
  } else {
    out += written;
  }
  out += ": ";
}

// Whether a multi-line text can be written as a literal block and read back: no character the
// block cannot carry (controls other than the line feed, a carriage return outside CR LF, line
// separators, the byte order mark).
bool block_can_carry(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next_code_point(s, i);
    if (c == '\n') continue;
    if (c == '\r' && at + 1 < s.size() && s[at + 1] == '\n') continue;
    if (c == '\t' || is_unsafe_char(c)) return false;
  }
  return true;
}

}  // namespace

void write_description(std::string& out, std::string_view text) {
  if (text.find('\n') == std::string_view::npos || !block_can_carry(text)) {
    out += "description: ";
    out += yaml_quote_scalar(text);
    out += '\n';
    return;
  }
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  // A first content line that starts with a space would set the block's indentation itself.
  bool indicator = false;
  for (auto line : lines) {
    if (!line.empty()) {
      indicator = line.front() == ' ';
      break;
    }
  }
  out += indicator ? "description: |2\n" : "description: |\n";
  for (auto line : lines) {
    out += "  ";
    out += line;
    out += '\n';
  }
}

void write_extra(std::string& out, const ExtraMap& extra) {
  for (const auto& [key, value] : extra) {
    append_key(out, 0, key);
    out += parser::format_extra_value(value, 0);
    out += '\n';
  }
}

}  // namespace corvane::frontmatter

namespace corvane::parser {

namespace {

void render_extra(const json::Value& v, std::size_t indent, std::string& out) {
  switch (v.type()) {
    case json::Value::value_t::null: out += "null"; return;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::string:
      out += frontmatter::yaml_quote_scalar(v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array:
      if (v.empty()) {
        out += "[]";
        return;
      }
      for (const auto& item : v) {
        out += '\n';
        out.append(indent + 2, ' ');
        out += "- ";
        render_extra(item, indent + 2, out);
      }
      return;
    case json::Value::value_t::object:
      if (v.empty()) {
        out += "{}";
        return;
      }
      for (const auto& [name, member] : v.items()) {
        out += '\n';
        out.append(indent + 2, ' ');
        frontmatter::append_key(out, indent + 2, name);
        render_extra(member, indent + 2, out);
      }
      return;
    default: out += v.dump(); return;
  }
}

}  // namespace

std::string format_extra_value(const json::Value& value, std::size_t indent) {
  std::string out;
  render_extra(value, indent, out);
  return out;
}

}  // namespace corvane::parser
