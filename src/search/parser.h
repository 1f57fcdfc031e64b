#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The search language: free words, quoted phrases, #tags and key:value filters. Parsing is pure
// text processing; it never fails and every text, the empty one included, is a query.
namespace corvane::search::parser {

// One token of a query.
struct SearchToken {
  enum class Kind { Word, Tag, Filter, Phrase };

  Kind kind = Kind::Word;
  // The filter key, lower-case; empty for the other kinds.
  std::string key;
  // The word or phrase as typed, the lower-cased tag, or the filter value as typed.
  std::string text;

  friend bool operator==(const SearchToken&, const SearchToken&) = default;
};

// A parsed query; every list keeps the order of the input.
struct SearchQuery {
  std::vector<std::string> words;
  std::vector<std::string> phrases;
  // #tags and the values of tag: filters, lower-cased.
  std::vector<std::string> tags;
  // Every other filter as (key, value), the key lower-case.
  std::vector<std::pair<std::string, std::string>> filters;

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// Splits the text into tokens, in input order.
std::vector<SearchToken> tokenize(std::string_view text);

// Tokenizes the text and sorts the tokens into a query.
SearchQuery parse_query(std::string_view text);

}  // namespace corvane::search::parser
