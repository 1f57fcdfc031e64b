/*
 * Fills "{{name}}" placeholders in template text. list_variables and render_variables are plain
 * loops over next_placeholder, which resumes at the end of the last match, so inserted values are
 * not rescanned. render_template splits off YAML front matter and sends it through
 * FrontMatterRenderer, while the body goes through render_variables. The renderer walks the front
 * matter with one cursor: step() looks at the character under it and hands over to a method per
 * kind of scalar, which copies the template's text, writes the values in a form that scalar can
 * hold and leaves the cursor behind it. The latest key, the flow depth and the start of the
 * current line carry over between those calls.
 */
#include "templates/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "parser/frontmatter.h"

namespace corvane::templates {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Offsets count from the start of the scanned text, and `name` is a view into that text, so a
// Match must not outlive it.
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
    // In "{{{a}}" the try at 0 fails here on the third brace, and the retry at 1 finds "{{a}}".
    if (i >= text.size() || !is_name_start(text[i])) continue;
    while (i < text.size() && is_name_char(text[i])) ++i;
    // `i` is at most text.size(), where substr gives an empty view instead of throwing. For
    // "{{a}}" at 0, `i` is 3, the name is one character long and `end` is 5.
    if (text.substr(i, 2) == "}}") return Match{at, i + 2, text.substr(at + 2, i - at - 2)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> list_variables(std::string_view text) {
  // std::less<> allows the lookup by string_view below, so a string is built just for a name not
  // seen before.
  std::set<std::string, std::less<>> names;
  for (auto m = next_placeholder(text, 0); m; m = next_placeholder(text, m->end)) {
    if (!names.contains(m->name)) names.emplace(m->name);
  }
  return {names.begin(), names.end()};
}

// Copies the literal stretch before each match, then the value. For "Hi {{n}}!" with n = "Bo" it
// appends "Hi ", then "Bo", sets `copied` to 8 and finishes with "!".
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

}  // namespace corvane::templates

namespace corvane::templates {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The length of a YAML line break or of a character YAML will not take raw, starting at `i`:
// 0 when there is none there.
std::size_t special_at(std::string_view s, std::size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as below 0x20 and
  // never equal 0xC2, 0xE2 or 0xEF.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;  // C1 controls, next-line U+0085 among them
  }
  if (c == 0xE2 && s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
      (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    return 3;  // line and paragraph separators
  }
  if (c == 0xEF && (s.substr(i, 3) == "\xEF\xBB\xBF" || s.substr(i, 3) == "\xEF\xBF\xBE" ||
                    s.substr(i, 3) == "\xEF\xBF\xBF")) {
    return 3;  // byte-order mark and the two non-characters
  }
  return 0;
}

// Tab counts as special in special_at, since it is below 0x20, but is let through here because
// single quotes can hold it. plain_keeps rejects it by a test of its own. Stepping by single bytes
// is enough: in UTF-8 the lead bytes special_at looks for never occur inside another character.
bool has_special(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\t' && special_at(s, i) != 0) return true;
  }
  return false;
}

// The text as the content of a double-quoted YAML scalar.
void append_double_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t n = special_at(s, i);
    if (n == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, n);
    if (ch == "\n") {
      out.append("\\n");
    } else if (ch == "\r") {
      out.append("\\r");
    } else if (ch == "\t") {
      out.append("\\t");
    } else if (n == 1) {
      out.append(fmt::format("\\x{:02X}", static_cast<unsigned char>(c)));
    } else if (n == 2) {
      // For U+0080 to U+009F the second UTF-8 byte equals the code point, so C2 85 becomes \x85.
      out.append(fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + 1])));
    } else if (ch == "\xE2\x80\xA8") {
      out.append("\\L");
    } else if (ch == "\xE2\x80\xA9") {
      out.append("\\P");
    } else if (ch == "\xEF\xBB\xBF") {
      out.append("\\uFEFF");
    } else {
      out.append(ch == "\xEF\xBF\xBE" ? "\\uFFFE" : "\\uFFFF");
    }
    i += n;
  }
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  append_double_escaped(out, s);
  out.push_back('"');
  return out;
}

// Whether `s` written as a plain scalar reads back as one scalar holding exactly `s`.
bool plain_keeps(std::string_view s, bool in_flow) {
  // An empty plain scalar would read as null, not as an empty string.
  if (s.empty() || has_special(s)) return false;
  // YAML strips blanks around a plain scalar, and a final ':' would turn the text into a key.
  if (is_blank(s.front()) || is_blank(s.back()) || s.back() == ':') return false;
  if (std::string_view("[]{},#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // These three are indicators only when followed by a blank, the end or, in a flow collection, a
  // flow indicator: "-5" stays plain, "- 5" does not.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || is_blank(s[1]) || (in_flow && is_flow_indicator(s[1])))) {
    return false;
  }
  // At the start of a line these can mark a document boundary. The column is not known here, so
  // they are refused everywhere, at the cost of a pair of quotes.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\t') return false;
    // "a:b" stays one scalar, while "a: b" would read as a mapping.
    if (s[i] == ':' && i + 1 < s.size() && (is_blank(s[i + 1]) || (in_flow && is_flow_indicator(s[i + 1])))) {
      return false;
    }
    // A '#' after a blank starts a comment and would cut the scalar short; "C#" is unaffected.
    if (s[i] == '#' && i > 0 && is_blank(s[i - 1])) return false;
    if (in_flow && is_flow_indicator(s[i])) return false;
  }
  return true;
}

std::optional<Match> placeholder_at(std::string_view s, std::size_t i) {
  if (s.substr(i, 2) != "{{") return std::nullopt;
  auto m = next_placeholder(s, i);
  // The search moves on after a failed "{{", so it may return a later match: for "{{ {{a}}" at 0
  // it finds the one at 3, which must not be taken for a match here.
  if (!m || m->begin != i) return std::nullopt;
  return m;
}

// Renders the front matter of a template, scalar by scalar.
class FrontMatterRenderer {
 public:
  FrontMatterRenderer(std::string_view s, const Vars& vars,
                      std::span<const std::string_view> text_keys)
      : s_(s), vars_(vars), text_keys_(text_keys) {}

  // Good for one call, as it moves the output away. The loop ends because every path through
  // step() advances `i_`.
  std::string run() {
    while (i_ < s_.size()) step();
    return std::move(out_);
  }

 private:
  // The view points into the string held by `vars_`; a name without a value gives an empty view,
  // so the placeholder vanishes.
  std::string_view value(const Match& m) const {
    auto it = vars_.find(m.name);
    return it == vars_.end() ? std::string_view() : std::string_view(it->second);
  }

  bool at_line_start() const { return i_ == 0 || s_[i_ - 1] == '\n'; }

  void step() {
    const char c = s_[i_];
    if (c == '\n') {
      out_.push_back(c);
      line_start_ = ++i_;
      return;
    }
    if (is_blank(c) || c == '\r') {
      out_.push_back(c);
      ++i_;
      return;
    }
    // Must come before the test for '{' below, which would otherwise take "{{" for the opening of
    // two flow mappings.
    if (placeholder_at(s_, i_)) return plain();
    if (c == '#' && (i_ == 0 || is_blank(s_[i_ - 1]) || is_break(s_[i_ - 1]))) return comment();
    if (c == '"') return double_quoted_scalar();
    if (c == '\'') return single_quoted_scalar();
    if (c == '|' || c == '>') return block_scalar();
    // Copying the indicator alone lets the next step() treat what follows as a new token, so the
    // value in "- {{x}}" or "key: {{x}}" gets a scalar of its own.
    const bool indicator = c == '-' || c == '?' || c == ':';
    if (indicator && (i_ + 1 >= s_.size() || is_blank(s_[i_ + 1]) || is_break(s_[i_ + 1]) ||
                      (flow_ > 0 && is_flow_indicator(s_[i_ + 1])))) {
      out_.push_back(c);
      ++i_;
      return;
    }
    if (c == '[' || c == '{') {
      ++flow_;
      out_.push_back(c);
      ++i_;
      return;
    }
    // Outside a flow collection a comma is ordinary text and falls through to plain(). A closing
    // bracket without an opening one is copied but leaves the depth at 0.
    if (c == ']' || c == '}' || (c == ',' && flow_ > 0)) {
      if (c != ',' && flow_ > 0) --flow_;
      out_.push_back(c);
      ++i_;
      return;
    }
    plain();
  }

  // Copies up to the end of the line, a value's line breaks turned into spaces.
  void rest_of_line() {
    // Stops before the '\n', which step() and block_scalar() expect to find under the cursor.
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (auto m = placeholder_at(s_, i_)) {
        std::string_view v = value(*m);
        for (std::size_t k = 0; k < v.size();) {
          const std::size_t n = special_at(v, k);
          if (n == 0 || v[k] == '\t') {
            out_.push_back(v[k++]);
          } else {
            out_.push_back(' ');
            k += n;
          }
        }
        i_ = m->end;
        continue;
      }
      out_.push_back(s_[i_++]);
    }
  }

  void comment() { rest_of_line(); }

  void double_quoted_scalar() {
    out_.push_back('"');
    const std::size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (auto m = placeholder_at(s_, i_)) {
        append_double_escaped(out_, value(*m));
        i_ = m->end;
        continue;
      }
      // Copies the backslash here and the character after it below, so that an escaped quote does
      // not end the scalar.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) out_.push_back(s_[i_++]);
      if (s_[i_] == '\n') line_start_ = i_ + 1;
      out_.push_back(s_[i_++]);
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (i_ < s_.size()) out_.push_back(s_[i_++]);
    after_scalar(text);
  }

  // Builds two forms side by side, because a value needing double quotes may come after much has
  // been read: `raw` is the single-quoted source with quotes in values doubled, `text` the
  // undoubled content. With x = "O'Neil", '{{x}}' gives 'O''Neil'; with a line break in x, `text`
  // is written double-quoted with the break as \n.
  void single_quoted_scalar() {
    // The scalar's text (quotes undoubled) and whether a value needs double quotes.
    std::string text;
    std::string raw = "'";
    bool any = false;
    bool needs_double = false;
    ++i_;
    while (i_ < s_.size()) {
      if (auto m = placeholder_at(s_, i_)) {
        const std::string_view v = value(*m);
        any = true;
        needs_double = needs_double || has_special(v);
        text.append(v);
        for (const char ch : v) {
          raw.push_back(ch);
          if (ch == '\'') raw.push_back('\'');
        }
        i_ = m->end;
        continue;
      }
      if (s_[i_] == '\'') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
          text.push_back('\'');
          raw.append("''");
          i_ += 2;
          continue;
        }
        ++i_;
        raw.push_back('\'');
        break;
      }
      if (s_[i_] == '\n') {
        // A line break inside the template's own quotes: leave the scalar as written.
        needs_double = false;
        line_start_ = i_ + 1;
      }
      text.push_back(s_[i_]);
      raw.push_back(s_[i_++]);
    }
    out_.append(any && needs_double ? double_quoted(text) : raw);
    after_scalar(text);
  }

  // Handles the header and its content lines together. The block's extent is decided from the
  // template's own indentation, before values are inserted, so a value cannot end it.
  void block_scalar() {
    // Indentation of the line holding the '|' or '>', which is why every method that passes a '\n'
    // has to keep `line_start_` up to date.
    std::size_t indent = 0;
    while (line_start_ + indent < s_.size() && s_[line_start_ + indent] == ' ') ++indent;
    rest_of_line();
    while (i_ < s_.size()) {
      // At the line break ending the header or a content line.
      const std::size_t next = i_ + 1;
      std::size_t k = next;
      while (k < s_.size() && s_[k] == ' ') ++k;
      const bool blank = k >= s_.size() || is_break(s_[k]) || s_[k] == '\t';
      // A line with content belongs to the block only if it is indented deeper than the header's
      // line. Blank lines do not end it. On leaving, the cursor still stands on the '\n' for
      // step() to copy.
      if (!blank && k - next <= indent) break;
      out_.push_back(s_[i_++]);
      line_start_ = i_;
      // A break inside a value becomes '\n' plus this line's own indentation: "  {{b}}" with b =
      // "x\ny" gives "  x" and "  y".
      std::string continuation = "\n";
      continuation.append(k - next, ' ');
      while (i_ < s_.size() && s_[i_] != '\n') {
        if (auto m = placeholder_at(s_, i_)) {
          std::string_view v = value(*m);
          for (std::size_t j = 0; j < v.size();) {
            // Taken as a pair, since handling '\r' and '\n' separately would produce two line
            // breaks.
            if (v.substr(j, 2) == "\r\n") {
              out_.append(continuation);
              j += 2;
            } else if (const std::size_t n = special_at(v, j); n != 0 && v[j] != '\t') {
              const std::string_view ch = v.substr(j, n);
              const bool line_break = ch == "\n" || ch == "\r" || ch == "\xC2\x85" ||
                                      ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9";
              if (line_break) out_.append(continuation);
              // Special characters that are no line break are dropped, as a block scalar has no
              // escapes to write them with.
              j += n;
            } else {
              out_.push_back(v[j++]);
            }
          }
          i_ = m->end;
          continue;
        }
        out_.push_back(s_[i_++]);
      }
    }
  }

  // Collects the whole scalar with values filled in before writing anything, because the choice
  // between plain and quoted depends on the complete text: in "v{{n}}" the value 1 makes "v1", a
  // string, although 1 alone would be a number.
  void plain() {
    const std::size_t start = i_;
    std::string text;
    bool any = false;
    // Where the scalar ends in the template and in `text`: blanks of the template's own before
    // what ends the scalar are not part of it, blanks of a value are.
    std::size_t end = i_;
    std::size_t kept = 0;
    while (i_ < s_.size()) {
      if (auto m = placeholder_at(s_, i_)) {
        text.append(value(*m));
        kept = text.size();
        any = true;
        i_ = end = m->end;
        continue;
      }
      const char c = s_[i_];
      if (is_break(c)) break;
      if (c == ':' && (i_ + 1 >= s_.size() || is_blank(s_[i_ + 1]) || is_break(s_[i_ + 1]) ||
                       (flow_ > 0 && is_flow_indicator(s_[i_ + 1])))) {
        break;
      }
      // `i_ > start` also guards the look at the previous character, which must belong to this
      // scalar.
      if (c == '#' && i_ > start && is_blank(s_[i_ - 1])) break;
      if (flow_ > 0 && is_flow_indicator(c)) break;
      text.push_back(c);
      ++i_;
      if (!is_blank(c)) {
        end = i_;
        kept = text.size();
      }
    }
    // Goes back over trailing blanks so that step() copies them after the scalar: in "{{a}} #
    // note" the blank must stay outside any quotes, and before the '#'. key_follows() below relies
    // on this position too.
    i_ = end;
    text.resize(kept);
    const std::string_view literal = s_.substr(start, end - start);
    const bool is_key = key_follows();
    // Without a placeholder the template's spelling is kept, even where plain_keeps would ask for
    // quotes.
    if (!any) {
      out_.append(literal);
    } else if (text.empty()) {
      // Nothing at all reads as null, as the template's author wrote it.
    } else if (plain_keeps(text, flow_ > 0) &&
               (is_key || !is_text_key() ||
                frontmatter::resolve_plain_scalar(text).is_string())) {
      out_.append(text);
    } else {
      out_.append(double_quoted(text));
    }
    after_scalar(text);
  }

  // Whether a ':' follows the scalar that ended at `i_`, making it a key.
  bool key_follows() const {
    std::size_t k = i_;
    while (k < s_.size() && is_blank(s_[k])) ++k;
    return k < s_.size() && s_[k] == ':';
  }

  // The values after a key belong to it until the next key.
  void after_scalar(std::string_view text) {
    // A scalar that is no key leaves `key_` alone, so all items of a list under "tags:" are judged
    // by "tags".
    if (key_follows()) key_ = std::string(text);
  }

  // Compares the key's text alone, without its parents, so a nested key of the same name matches
  // as well.
  bool is_text_key() const {
    return std::find(text_keys_.begin(), text_keys_.end(), key_) != text_keys_.end();
  }

  std::string_view s_;
  // Held by reference, like the views beside it: the caller's map, text and key list must outlive
  // the renderer.
  const Vars& vars_;
  std::span<const std::string_view> text_keys_;
  std::string out_;
  std::size_t i_ = 0;
  std::size_t line_start_ = 0;
  // Number of '[' and '{' currently open. Above 0, commas and brackets end a plain scalar and
  // force quotes on a value containing them.
  int flow_ = 0;
  std::string key_;
};

}  // namespace

std::string render_template(std::string_view text, const Vars& vars,
                            std::span<const std::string_view> text_keys) {
  const auto split = frontmatter::split_front_matter(text);
  if (!split || !split->front_matter) return render_variables(text, vars);
  const std::string_view fm = *split->front_matter;
  // The offsets are pointer differences, which is valid only while the split returns views into
  // `text` and not copies.
  const std::size_t fm_begin = static_cast<std::size_t>(fm.data() - text.data());
  const std::size_t body_begin = static_cast<std::size_t>(split->body.data() - text.data());
  std::string out(text.substr(0, fm_begin));
  out.append(FrontMatterRenderer(fm, vars, text_keys).run());
  // What lies between the front matter and the body, the closing delimiter included, is copied
  // unrendered, as is what precedes the front matter.
  out.append(text.substr(fm_begin + fm.size(), body_begin - fm_begin - fm.size()));
  out.append(render_variables(split->body, vars));
  return out;
}

}  // namespace corvane::templates
