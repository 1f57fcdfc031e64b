/*
 * Turns a directive list into a Filter and decides with it which events an output keeps.
 * Filter::parse cuts the text at commas, checks each item and stores one directive per target; a
 * single bad item rejects the whole list. Filter::enabled then picks the most specific directive
 * that covers the event's target and compares levels. env_filter falls back to the built-in
 * directives when the environment gives no usable list.
 */
#include "logging/filter.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "common/unicode.h"

namespace corvane::logging {
namespace {

struct LevelName {
  diag::Level level;
  std::string_view name;
};

constexpr std::array<LevelName, 5> kLevelNames{{
    {diag::Level::Error, "ERROR"},
    {diag::Level::Warn, "WARN"},
    {diag::Level::Info, "INFO"},
    {diag::Level::Debug, "DEBUG"},
    {diag::Level::Trace, "TRACE"},
}};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// nullopt when the text names no level; the inner nullopt is "off".
std::optional<std::optional<diag::Level>> parse_level(std::string_view text) {
  if (equals_ignoring_ascii_case(text, "off")) return std::optional<diag::Level>();
  for (const LevelName& l : kLevelNames) {
    if (equals_ignoring_ascii_case(text, l.name)) return l.level;
  }
  return std::nullopt;
}

// Targets are module paths; the characters below belong to the richer span and field syntax,
// which this filter does not understand, so such items are refused rather than misread.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (ascii_space(c) || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// "corvane" covers "corvane" and "corvane::index" but not "corvanex".
bool covers(std::string_view prefix, std::string_view target) {
  // The empty prefix is a bare level, which applies to all targets.
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(diag::Level level) {
  for (const LevelName& l : kLevelNames) {
    if (l.level == level) return l.name;
  }
  // Reached only for a value outside the table.
  return "TRACE";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    const std::size_t comma = directives.find(',');
    // Without a comma, substr takes the whole remainder, so the last item needs no special case;
    // empty items, as after a trailing comma, are skipped.
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      const std::size_t eq = item.find('=');
      // Only the first equals sign splits, so a=b=c has the level text b=c and is refused.
      const std::string_view level_text = eq == std::string_view::npos ? item : item.substr(eq + 1);
      const auto level = parse_level(trim(level_text));
      if (!level) return std::nullopt;
      d.max = *level;
      if (eq != std::string_view::npos) {
        const std::string_view target = trim(item.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        d.target = std::string(target);
      }
      bool replaced = false;
      for (Directive& old : f.directives_) {
        // Bare levels share the empty target, so info,debug ends up as one directive with debug.
        if (old.target == d.target) {
          old = d;
          replaced = true;
        }
      }
      if (!replaced) f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

bool Filter::enabled(std::string_view target, diag::Level level) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // With info,corvane=debug, an event from corvane::index matches both; the target of length 7
    // beats the empty one, so debug applies. A longer match set to off also wins and drops the
    // event.
    if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  // Levels are ordered from the most severe (Error) to the most verbose (Trace).
  return best != nullptr && best->max && level <= *best->max;
}

Filter env_filter() {
  const char* v = std::getenv("CORVANE_LOG");
  if (v != nullptr && unicode::is_valid_utf8(v)) {
    if (auto f = Filter::parse(v)) return std::move(*f);
  }
  // Dereferenced unchecked, so kDefaultDirectives must stay parsable.
  return *Filter::parse(kDefaultDirectives);
}

}  // namespace corvane::logging
