#include "templates/render.h"

#include <optional>
#include <set>

namespace corvane::render {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

struct Match {
  std::size_t begin;  // of "{{"
  std::size_t end;    // after "}}"
  std::string_view name;
};

// The leftmost placeholder at or after `from`. A hand-written scan: the only backtracking the
// pattern needs is to retry one byte further after a failed "{{", and the next candidate can
// never lie inside a name already scanned, so the whole text is scanned in linear time.
std::optional<Match> next_placeholder(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find("{{", from); at != std::string_view::npos;
       at = text.find("{{", at + 1)) {
    std::size_t i = at + 2;
    if (i >= text.size() || !is_name_start(text[i])) continue;
    while (i < text.size() && is_name_char(text[i])) ++i;
    if (text.substr(i, 2) == "}}") return Match{at, i + 2, text.substr(at + 2, i - at - 2)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> list_variables(std::string_view text) {
  std::set<std::string, std::less<>> names;
  for (auto m = next_placeholder(text, 0); m; m = next_placeholder(text, m->end)) {
    if (!names.contains(m->name)) names.emplace(m->name);
  }
  return {names.begin(), names.end()};
}

std::string render_variables(std::string_view text, const Vars& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto m = next_placeholder(text, 0); m; m = next_placeholder(text, m->end)) {
    out.append(text.substr(copied, m->begin - copied));
    if (auto it = vars.find(m->name); it != vars.end()) out.append(it->second);
    copied = m->end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvane::render
