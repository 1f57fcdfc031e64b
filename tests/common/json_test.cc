/*
 * Pins the JSON reader and writer to exact text, since both output and error messages are compared
 * byte for byte. The same input can be read into a key-sorted value, an insertion-ordered value,
 * or a node tree that keeps repeated members, number kinds and end positions. Tests move between
 * these forms and compare their compact text, and failures must be the same for values and nodes.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::json {
namespace {

TEST(JsonRead, ValuesRoundTripThroughCompactText) {
  struct Case {
    std::string input;
    std::string compact;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [true, false, null]})", R"({"a":[true,false,null],"b":1})"},
      {" \t\r\n\"x\" ", R"("x")"},
      {R"("\u00e9\ud83d\ude00\/")", "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[0.5, -2.25, 1E2, 0]", "[0.5,-2.25,100.0,0]"},
      {"1e-400", "0.0"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(to_compact(*v), c.compact);
  }
}

TEST(JsonRead, FailuresNameWhatAndWhere) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns count bytes from 1 and mostly name the offending byte: in "[1,]" the bracket is the
  // fourth. At the end of input the column is the number of bytes read on that line, so "tru"
  // gives 3 and empty text 0. A number out of range and invalid UTF-8 are reported where they
  // start.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), c.error);
    // The node reader has to fail with an equal error, position included, so a change to one
    // reader's messages must hold for the other.
    auto n = parse_node(c.input);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), v.error());
  }
}

TEST(JsonRead, NestingIsCappedAt128) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  // A hostile depth must not exhaust the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

TEST(JsonRead, RepeatedKeysKeepTheLaterInValuesAndBothInNodes) {
  const std::string text = R"({"a": 1, "b": 2, "a": 3})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact(*v), R"({"a":3,"b":2})");
  auto o = parse_ordered(text);
  ASSERT_TRUE(o.has_value());
  // Same text as the sorted form, for another reason: the repeated key keeps its first place,
  // ahead of "b", and takes the later value.
  EXPECT_EQ(to_compact(*o), R"({"a":3,"b":2})");
  auto n = parse_node(text);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[2].first, "a");
  EXPECT_EQ(n->members[2].second.uint, 3u);
  EXPECT_EQ(to_compact(to_value(*n)), R"({"a":3,"b":2})");
}

TEST(JsonRead, NumbersKeepTheirKind) {
  // The fourth number is 2^64, one more than an unsigned 64-bit integer can hold, so it falls back
  // to a float. -0 counts as an unsigned zero despite its sign.
  auto n = parse_node("[5, -1, 1.5, 18446744073709551616, -0]");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->items[0].type, Node::Type::UInt);
  EXPECT_EQ(n->items[1].type, Node::Type::Int);
  EXPECT_EQ(n->items[2].type, Node::Type::Float);
  EXPECT_EQ(n->items[3].type, Node::Type::Float);  // beyond 64 bits
  EXPECT_EQ(n->items[4].type, Node::Type::UInt);
}

TEST(JsonRead, NodesKnowWhereTheyEnd) {
  auto n = parse_node("{\n  \"a\": [1,\n 22]\n}");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->end, (Position{4, 1}));
  const Node& arr = n->members[0].second;
  EXPECT_EQ(arr.end, (Position{3, 4}));
  EXPECT_EQ(arr.items[1].end, (Position{3, 3}));
  // A node built from a value was not read from text, so it has no end position.
  EXPECT_FALSE(to_node(Value::array({1})).end.has_value());
}

TEST(JsonWrite, CompactTextEscapesOnlyWhatItMust) {
  const Value v = std::string("q\"b\\\b\t\n\f\r\x01\x1f/\x7f\xC3\xA9");
  EXPECT_EQ(to_compact(v), "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xC3\xA9\"");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because \xFFb would be read as a single hex escape. The bad byte comes
  // out as U+FFFD, the bytes EF BF BD.
  const Value v = std::string("a\xFF" "b");
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonWrite, NumbersUseTheShortestRoundTripForm) {
  struct Case {
    double d;
    std::string text;
  };
  // Whole numbers keep ".0", so that reading them back gives a float and not an integer. Exponents
  // have at least two digits, as in 1e-06.
  const Case cases[] = {
      {0.0, "0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-6, "1e-06"}, {1e20, "1e+20"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(Value(c.d)), c.text);
    auto back = parse(c.text);
    ASSERT_TRUE(back.has_value());
    // Exact comparison is intended: the text must lead back to the very same double.
    EXPECT_EQ(back->get<double>(), c.d);
  }
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndNoFinalLineFeed) {
  auto v = parse(R"({"b":{},"a":[1,2],"c":[]})");
  ASSERT_TRUE(v.has_value());
  // Empty containers stay on one line, and "a" comes before "b" because plain values sort their
  // keys.
  EXPECT_EQ(to_pretty(*v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(JsonWrite, OrderedValuesKeepInsertionOrderUntilSorted) {
  Ordered o = Ordered::object();
  o["z"] = 1;
  o["a"] = Ordered::object({{"y", 1}, {"b", 2}});
  EXPECT_EQ(to_compact(o), R"({"z":1,"a":{"y":1,"b":2}})");
  // Sorting reaches nested objects too: the inner y, b becomes b, y.
  EXPECT_EQ(to_compact(to_sorted(o)), R"({"a":{"b":2,"y":1},"z":1})");
}

TEST(JsonDescribe, UnexpectedValuesAreNamedByKind) {
  struct Case {
    std::string input;
    std::string text;
  };
  // 2.0 keeps its fraction so that it can't be mistaken for an integer. Strings are shown quoted
  // and escaped, while arrays and objects are named by kind without their contents.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto n = parse_node(c.input);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(describe_unexpected(*n), c.text);
  }
}

}  // namespace
}  // namespace corvane::json
