/*
 * Checks how search text is cut into tokens and sorted into a query. The table test runs whole
 * texts through parse_query and compares the four lists it fills, while another test looks at the
 * token list of tokenize, where the input order across kinds can still be seen. The two stages
 * differ for a tag filter: it starts as a filter token and joins the tags when the tokens are
 * sorted. Malformed input gives a result, not an error.
 */
#include "search/parser.h"

#include <gtest/gtest.h>

namespace corvane::search::parser {
namespace {

using Filters = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

// A list left out of a case's wanted query is empty and is compared too, so text that also lands
// in a second list fails the case. A colon makes a filter when the key is a known one and the
// value is not empty; otherwise the text stays a word as typed, as with "due:" and "Foo:Bar".
TEST(ParseQuery, SortsTokensIntoTheQuery) {
  struct Case {
    std::string name;
    std::string text;
    SearchQuery want;
  };
  // Quote and number sign are special at the start of a token, so a#b stays one word. A closing
  // quote ends its token without a space: "a"b gives the phrase a and the word b. The sigma case
  // needs lower-casing that looks at the position in the word, as the last Σ becomes ς and not σ.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"white space only", " \t\n\u00a0\u3000", {}},
      {"lone double quote", "\"", {}},
      {"empty phrase", "\"\"", {}},
      {"empty phrase then word", "\"\"x", {.words = {"x"}}},
      {"unterminated phrase runs to the end", "\"hello world", {.phrases = {"hello world"}}},
      {"phrase keeps its spaces", "\" a  b\"", {.phrases = {" a  b"}}},
      {"phrase ends a word-free run", "\"a\"b", {.words = {"b"}, .phrases = {"a"}}},
      {"phrase keeps unusual spaces", "\"a\u00a0b\u3000\"", {.phrases = {"a\u00a0b\u3000"}}},
      {"tag lower-cased", "#Design", {.tags = {"design"}}},
      {"lone number sign", "#", {}},
      {"number sign before space", "# x", {.words = {"x"}}},
      {"second number sign belongs to the tag", "##x", {.tags = {"#x"}}},
      {"tag with final sigma", "#ΟΔΟΣ", {.tags = {"οδος"}}},
      {"tag filter lower-cased", "TAG:Backend", {.tags = {"backend"}}},
      {"key lower-cased, value kept", "Status:Done", {.filters = {{"status", "Done"}}}},
      {"value keeps further colons", "project:a:b", {.filters = {{"project", "a:b"}}}},
      {"empty value is a word", "due:", {.words = {"due:"}}},
      {"empty key is a word", ":x", {.words = {":x"}}},
      {"unknown key is a word", "foo:bar", {.words = {"foo:bar"}}},
      {"key with a hyphen is a word", "story-points:3", {.words = {"story-points:3"}}},
      {"unknown key keeps its case", "Foo:Bar", {.words = {"Foo:Bar"}}},
      {"number sign inside a word", "a#b C#", {.words = {"a#b", "C#"}}},
      {"double quote inside a word", "say\"hi\"", {.words = {"say\"hi\""}}},
      {"backslash is ordinary", "a\\ \"b\\\"", {.words = {"a\\"}, .phrases = {"b\\"}}},
      {"no-break and ideographic spaces separate", "a\u00a0b\u3000c", {.words = {"a", "b", "c"}}},
      {"duplicates kept here", "#urgent tag:Urgent", {.tags = {"urgent", "urgent"}}},
      {"all kinds in order",
       "fix \"login page\" #UI priority:high due:>=2024-01-01 tag:Web assignee:Ann crash",
       {.words = {"fix", "crash"},
        .phrases = {"login page"},
        .tags = {"ui", "web"},
        .filters = {{"priority", "high"}, {"due", ">=2024-01-01"}, {"assignee", "Ann"}}}},
      {"every filter key",
       "tag:a due:b status:c parent:d points:e blocks:f project:g priority:h assignee:i",
       {.tags = {"a"},
        .filters = {{"due", "b"},
                    {"status", "c"},
                    {"parent", "d"},
                    {"points", "e"},
                    {"blocks", "f"},
                    {"project", "g"},
                    {"priority", "h"},
                    {"assignee", "i"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchQuery got = parse_query(c.text);
    EXPECT_EQ(got.words, c.want.words);
    EXPECT_EQ(got.phrases, c.want.phrases);
    EXPECT_EQ(got.tags, c.want.tags);
    EXPECT_EQ(got.filters, c.want.filters);
  }
}

TEST(Tokenize, KeepsInputOrderAndKinds) {
  using K = SearchToken::Kind;
  // The tag's value is lower-cased already at this stage, T to t.
  EXPECT_EQ(tokenize("b \"p\" #T status:x a"), (std::vector<SearchToken>{{K::Word, "", "b"},
                                                                         {K::Phrase, "", "p"},
                                                                         {K::Tag, "", "t"},
                                                                         {K::Filter, "status", "x"},
                                                                         {K::Word, "", "a"}}));
  // A tag: filter is a filter token; its value is lower-cased only when sorted into the tags.
  EXPECT_EQ(tokenize("Tag:X"), (std::vector<SearchToken>{{K::Filter, "tag", "X"}}));
}

TEST(Tokenize, IllFormedBytesStayInTheirToken) {
  // The space after \xfe also ends the hex escape; without it the b would be read as one more hex
  // digit. The bytes ff and fe never occur in UTF-8, yet they neither split the word nor get
  // replaced.
  const std::string text = "a\xff\xfe b";
  EXPECT_EQ(parse_query(text).words, (Texts{"a\xff\xfe", "b"}));
}

}  // namespace
}  // namespace corvane::search::parser
