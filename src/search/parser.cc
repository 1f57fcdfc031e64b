/*
 * Splits search text in one left-to-right pass, then sorts the pieces into lists. The first
 * character after white space picks the token: a double quote opens a phrase, # a tag, and other
 * characters a run up to the next white space, which becomes a filter if a known key stands before
 * its first colon. Filter values stay plain text here, and a tag: filter joins the tags only in
 * the sorting step.
 */
#include "search/parser.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"

namespace corvane::search::parser {
namespace {

constexpr std::array<std::string_view, 9> kFilterKeys = {
    "tag", "due", "status", "parent", "points", "blocks", "project", "priority", "assignee"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The end of the run of characters starting at `pos` that are not white space.
std::size_t end_of_run(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (unicode::is_white_space(unicode::next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

SearchToken word_token(std::string_view word) {
  const std::size_t colon = word.find(':');
  // Both sides of the first colon must be non-empty, so ":x" and "due:" stay words. Later colons
  // belong to the value: "tag:a:b" gives the value "a:b".
  if (colon != std::string_view::npos && colon != 0 && colon + 1 != word.size()) {
    // Lower-casing touches only A to Z, so a key with any other character stays out of the list.
    std::string key = ascii_lower(word.substr(0, colon));
    if (std::find(kFilterKeys.begin(), kFilterKeys.end(), key) != kFilterKeys.end()) {
      return SearchToken{SearchToken::Kind::Filter, std::move(key),
                         std::string(word.substr(colon + 1))};
    }
  }
  return SearchToken{SearchToken::Kind::Word, {}, std::string(word)};
}

}  // namespace

std::vector<SearchToken> tokenize(std::string_view text) {
  std::vector<SearchToken> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = unicode::next_code_point(text, next);
    if (unicode::is_white_space(c)) {
      i = next;
      continue;
    }
    if (c == U'"') {
      i = next;
      if (i >= text.size()) break;
      if (text[i] == '"') {
        ++i;
        continue;
      }
      // A quote byte never occurs inside a multi-byte sequence, so a byte search is exact.
      const std::size_t close = std::min(text.find('"', i), text.size());
      // Without a closing quote the phrase runs to the end of the text.
      out.push_back(
          SearchToken{SearchToken::Kind::Phrase, {}, std::string(text.substr(i, close - i))});
      i = close < text.size() ? close + 1 : close;
      continue;
    }
    if (c == U'#') {
      const std::size_t end = end_of_run(text, next);
      // A lone # yields no token.
      if (end > next) {
        out.push_back(SearchToken{
            SearchToken::Kind::Tag, {}, unicode::to_lower(text.substr(next, end - next))});
      }
      i = end;
      continue;
    }
    // Starts at i, not next, so the character already decoded stays in the word.
    const std::size_t end = end_of_run(text, i);
    out.push_back(word_token(text.substr(i, end - i)));
    i = end;
  }
  return out;
}

SearchQuery parse_query(std::string_view text) {
  SearchQuery q;
  for (SearchToken& t : tokenize(text)) {
    switch (t.kind) {
      case SearchToken::Kind::Word:
        q.words.push_back(std::move(t.text));
        break;
      case SearchToken::Kind::Phrase:
        q.phrases.push_back(std::move(t.text));
        break;
      case SearchToken::Kind::Tag:
        q.tags.push_back(std::move(t.text));
        break;
      case SearchToken::Kind::Filter:
        if (t.key == "tag") {
          // The tokenizer kept this value as typed; lower-casing it makes "tag:Home" equal
          // "#home".
          q.tags.push_back(unicode::to_lower(t.text));
        } else {
          q.filters.emplace_back(std::move(t.key), std::move(t.text));
        }
        break;
    }
  }
  return q;
}

}  // namespace corvane::search::parser
