/*
 * Tests the YAML side of front matter: splitting it off a text, reading it, taking typed fields
 * out of the mapping, and writing scalars, keys, descriptions and extra members. Two readers are
 * held against each other: parse_plain_mapping takes a narrow set of forms or declines, and
 * parse_general_yaml_mapping is the reference for what it takes. Writers are checked by their
 * exact text and by reading that text back. The random tests use fixed seeds, so that a failing
 * round can be repeated.
 */
#include "parser/frontmatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace corvane::frontmatter {
namespace {

// Reads a text that is expected to be valid. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value; after a failure the caller goes on with an
// empty mapping.
YamlMapping parse_ok(std::string_view text) {
  auto m = parse_yaml_mapping(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? std::move(*m) : YamlMapping{};
}

// Returns the error message of a text that is expected to fail. If the text parses after all, the
// failure is recorded and the result is empty, so a caller's check for the start of a message
// fails as well.
std::string parse_fails(std::string_view text) {
  auto m = parse_yaml_mapping(text);
  EXPECT_FALSE(m.has_value()) << text;
  return m ? std::string() : m.error();
}

TEST(SplitFrontMatter, Outcomes) {
  struct Case {
    std::string name;
    std::string text;
    // False for a text that opens a block and does not close it. The split then gives no result,
    // and the two fields below are not compared.
    bool terminated;
    // No value means that the text has no front matter, while an empty string means a block with
    // no lines in it.
    std::optional<std::string> front;
    std::string body;
  };
  // The opening line is three dashes with nothing else before the line end: a fourth dash or a
  // trailing space makes the whole text body. A byte order mark before the opening line is
  // dropped, but it stays in the body when there is no front matter. The front matter keeps its
  // own line ends, CR LF included.
  const Case cases[] = {
      {"plain", "---\nid: T-001\n---\nBody", true, "id: T-001\n", "Body"},
      {"crlf", "---\r\nid: T-001\r\n---\r\nBody\r\n", true, "id: T-001\r\n", "Body\r\n"},
      {"bom", "\xEF\xBB\xBF---\na: 1\n---\nx", true, "a: 1\n", "x"},
      {"bom without front matter", "\xEF\xBB\xBFhello", true, std::nullopt, "\xEF\xBB\xBFhello"},
      {"empty block", "---\n---\n", true, "", ""},
      {"closing line ends the text", "---\na: 1\n---", true, "a: 1\n", ""},
      {"closing line with cr at the end", "---\na: 1\n---\r", true, "a: 1\n", ""},
      {"only the line feed after the closing line is dropped", "---\na: 1\n---\n\nBody", true,
       "a: 1\n", "\nBody"},
      {"first closing line wins", "---\na: 1\n---\nx\n---\ny\n", true, "a: 1\n", "x\n---\ny\n"},
      {"no closing line", "---\nid: T-001\n", false, std::nullopt, ""},
      {"three dashes alone", "---", false, std::nullopt, ""},
      {"closing line with a trailing space does not close", "---\na: 1\n--- \n", false,
       std::nullopt, ""},
      {"four dashes", "----\na: 1\n---\n", true, std::nullopt, "----\na: 1\n---\n"},
      {"three dashes and a space", "--- \na: 1\n---\n", true, std::nullopt, "--- \na: 1\n---\n"},
      {"no front matter", "# Title\n", true, std::nullopt, "# Title\n"},
      {"empty text", "", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = split_front_matter(c.text);
    ASSERT_EQ(split.has_value(), c.terminated);
    if (!split) continue;
    ASSERT_EQ(split->front_matter.has_value(), c.front.has_value());
    if (c.front) {
      EXPECT_EQ(*split->front_matter, *c.front);
    }
    EXPECT_EQ(split->body, c.body);
  }
}

TEST(YamlReader, PlainScalarsResolveByTheNarrowRules) {
  using K = YamlValue::Kind;
  struct Case {
    std::string text;
    K kind;
  };
  // Null and booleans are recognised in lower case, so `Null`, `TRUE` and `Yes` stay strings, as
  // do hexadecimal numbers, grouped digits and dates. Infinity and NaN need their leading dot. A
  // whole number too large for 64 bits, like the long run of nines, becomes a float instead of
  // failing.
  const Case cases[] = {
      {"~", K::Null},      {"null", K::Null},    {"true", K::Bool},
      {"false", K::Bool},  {"123", K::UInt},     {"-5", K::Int},
      {"+7", K::UInt},     {"1.5", K::Float},    {".5", K::Float},
      {"1.", K::Float},    {"1e3", K::Float},    {"-2.5E-3", K::Float},
      {".inf", K::Float},  {"-.Inf", K::Float},  {".NaN", K::Float},
      {"Yes", K::String},  {"TRUE", K::String},  {"Null", K::String},
      {"0x1F", K::String}, {"1_000", K::String}, {"2024-01-31", K::String},
      {"inf", K::String},  {"nan", K::String},   {"1e", K::String},
      {".", K::String},    {"a-b", K::String},   {"99999999999999999999", K::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_plain_scalar(c.text).kind, c.kind);
  }
  EXPECT_EQ(resolve_plain_scalar("").kind, K::Null);
  // The lowest signed and the highest unsigned number must come out exactly. A sign in the text
  // does not by itself select the signed kind: `-0` is unsigned, like `+7` in the table.
  EXPECT_EQ(resolve_plain_scalar("-9223372036854775808").sint, INT64_MIN);
  EXPECT_EQ(resolve_plain_scalar("18446744073709551615").uint, UINT64_MAX);
  EXPECT_EQ(resolve_plain_scalar("-0").kind, K::UInt);
}

TEST(YamlReader, QuotedAndTaggedScalars) {
  // Quotes make a value a string whatever it looks like, and a standard tag overrides both looks
  // and quotes: `!!str 12` is a string, `!!int "12"` a number, and `!!float 3` a float. A lone `!`
  // also gives a string. A custom tag is different, as it wraps the value in a kind of its own.
  auto m = parse_ok(
      "a: '123'\nb: \"true\"\nc: !!str 12\nd: !!int \"12\"\ne: !!float 3\nf: !custom x\n"
      "g: ! 12\nh: |\n  text\n");
  const auto& e = m.entries();
  // Stops the test before the entries are indexed, since parse_ok gives an empty mapping when the
  // read fails.
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[0].value, YamlValue::string("123"));
  EXPECT_EQ(e[0].value.style, YamlValue::Style::SingleQuoted);
  EXPECT_EQ(e[1].value, YamlValue::string("true"));
  EXPECT_EQ(e[2].value, YamlValue::string("12"));
  // The tag stays on the value after it has settled the kind, yet the value still equals a plain
  // string, so equality does not look at tags.
  EXPECT_EQ(e[2].value.tag, "!!str");
  EXPECT_EQ(e[3].value.kind, YamlValue::Kind::UInt);
  EXPECT_EQ(e[4].value.kind, YamlValue::Kind::Float);
  EXPECT_EQ(e[5].value.kind, YamlValue::Kind::Tagged);
  EXPECT_EQ(debug_text(e[5].value), "TaggedValue(!custom, String(\"x\"))");
  EXPECT_EQ(e[6].value, YamlValue::string("12"));
  EXPECT_EQ(e[7].value, YamlValue::string("text\n"));
  EXPECT_EQ(e[7].value.style, YamlValue::Style::Literal);
}

TEST(YamlReader, MappingShapeAndRefusals) {
  // A text with nothing in it, or with comments alone, is an empty mapping and not an error.
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok("# only a comment\n").empty());

  // Keys are told apart by kind as well as text, so the number 3 and the string "3" can stand side
  // by side here. They meet again as one key when extra_from_mapping turns keys into text.
  auto m = parse_ok("b: 1\na: 2\n3: x\n\"3\": y\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.entries()[0].key, YamlValue::string("b"));
  EXPECT_EQ(m.entries()[2].key.kind, YamlValue::Kind::UInt);

  struct Case {
    std::string name;
    std::string text;
    std::string message_start;
  };
  // Keys count as duplicates when they resolve to the same value, however they were written: `a`
  // and `'a'` are both the string a. The check also reaches into nested mappings.
  const Case cases[] = {
      {"quoted and plain key resolve alike", "a: 1\n'a': 2\n", "duplicate key String(\"a\")"},
      {"duplicate inside a nested mapping", "m:\n  x: 1\n  x: 2\n", "duplicate key String(\"x\")"},
      {"two documents", "a: 1\n---\nb: 2\n", "front matter holds more than one YAML document"},
      {"top level sequence", "- a\n- b\n", "front matter is not a YAML mapping"},
      {"top level scalar", "just text\n", "front matter is not a YAML mapping"},
      {"bad syntax", "a: b: c\n", "mapping values are not allowed in this context"},
      {"tab indentation", "a:\n\t- x\n", "found character that cannot start any token"},
      {"unknown anchor", "a: *nope\n", "unknown anchor `nope`"},
      {"int tag on a word", "a: !!int abc\n", "invalid value \"abc\" for tag !!int"},
      {"control character", std::string("a: \x01\n"), "control characters are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse_fails(c.text).starts_with(c.message_start)) << parse_fails(c.text);
  }
}

TEST(YamlReader, ErrorLinesCountTheLinesBeforeTheText) {
  EXPECT_EQ(parse_yaml_mapping("a: 1\na: 2\n", 1).error(),
            "duplicate key String(\"a\") at line 3 column 1");
}

TEST(YamlReader, AliasesExpandUpToTheCap) {
  // The alias gives the anchored sequence with its two items in place, so code that walks the
  // values has no reference to follow.
  auto m = parse_ok("a: &x [1, 2]\nb: *x\n");
  EXPECT_EQ(m.entries()[1].value.items.size(), 2u);

  // Each level doubles the nodes an alias stands for: the laughs stop at the cap.
  std::string bomb = "a0: &a0 [x, x]\n";
  // Level n stands for 2 to the power n + 1 scalars: a0 for 2, a1 for 4, and a29 for more than a
  // billion, all from thirty short lines. The cap therefore has to take effect while aliases
  // expand, not once the tree is built.
  for (int i = 1; i < 30; ++i) {
    bomb += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  }
  EXPECT_TRUE(parse_fails(bomb).starts_with("aliases expand to more than 10000 nodes"));
}

TEST(YamlReader, DeepNestingIsRefusedNotOverflowed) {
  // A reader that recursed once for each bracket could run out of stack at a hundred thousand
  // levels, so this depth must end in an ordinary error. The text below it, with a hundred
  // brackets, stays under the limit of 128 and has to be read.
  const std::string deep = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_TRUE(parse_fails(deep).starts_with("collections nested deeper than 128 levels"));
  const std::string fine = "a: " + std::string(100, '[') + std::string(100, ']') + "\n";
  parse_ok(fine);
}

// Collections are assembled when they close; a read that fails half-way through nested
// collections leaves nothing behind for the next read.
TEST(YamlReader, NestedCollectionsAfterAFailedRead) {
  // Mixes sequences, mappings, a custom tag and an anchor at several depths, so that a value left
  // over from an earlier read would turn up inside one of these collections and change the
  // expected text.
  const std::string nested =
      "a:\n  - {k: [1, {z: 2}], j: !t [x]}\n  - &s [~, 'q']\nb: *s\nc: {}\nd: []\n";
  const std::vector<std::string> want = {
      "Sequence [Mapping {String(\"k\"): Sequence [Number(1), Mapping {String(\"z\"): "
      "Number(2)}], String(\"j\"): TaggedValue(!t, Sequence [String(\"x\")])}, "
      "Sequence [Null, String(\"q\")]]",
      "Sequence [Null, String(\"q\")]", "Mapping {}", "Sequence []"};
  // The three texts fail while collections are still open: on a duplicate key, on an unknown
  // anchor, and on a text that ends inside a flow sequence. Each is followed at once by a good
  // read, which must not notice it.
  for (const std::string& broken :
       {std::string("a:\n  - [1, {x: 1, x: 2}]\n"), std::string("a: [1, [2, {b: *nope}]]\n"),
        std::string("a: {b: [1, 2\n")}) {
    SCOPED_TRACE(broken);
    parse_fails(broken);
    auto m = parse_ok(nested);
    std::vector<std::string> got;
    for (const auto& e : m.entries()) got.push_back(debug_text(e.value));
    EXPECT_EQ(got, want);
  }
  // More keys than are compared one by one still find the duplicate.
  std::string many = "m:\n";
  // The forty keys k0 to k39 are first read without a repeat, to show that their number alone is
  // accepted. The added k7 then has to be matched against a key with 32 others after it.
  for (int i = 0; i < 40; ++i) many += fmt::format("  k{}: {}\n", i, i);
  parse_ok(many);
  EXPECT_TRUE(parse_fails(many + "  k7: again\n").starts_with("duplicate key String(\"k7\")"));
}

// Whether two values are the same in every member the general reader sets, styles and tags
// included, down through their items and entries.
::testing::AssertionResult same_tree(const YamlValue& a, const YamlValue& b) {
  // Kind, style and tag are compared on their own because equality of values does not cover them
  // all: a quoted or tagged string equals a plain one.
  if (a.kind != b.kind || a.style != b.style || a.tag != b.tag || !(a == b)) {
    return ::testing::AssertionFailure() << debug_text(a) << " differs from " << debug_text(b);
  }
  if (a.items.size() != b.items.size()) return ::testing::AssertionFailure() << "item count";
  // The descent finds what equality passes over further down, such as a quoted item in one list
  // against the same item unquoted in the other.
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (auto r = same_tree(a.items[i], b.items[i]); !r) return r;
  }
  const auto& ea = a.mapping.entries();
  const auto& eb = b.mapping.entries();
  if (ea.size() != eb.size()) return ::testing::AssertionFailure() << "entry count";
  // Entries are paired by position, so two mappings with the same members in a different order are
  // not the same tree.
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (auto r = same_tree(ea[i].key, eb[i].key); !r) return r;
    if (auto r = same_tree(ea[i].value, eb[i].value); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// When the plain reader takes a text, it gives what the general reader gives.
::testing::AssertionResult plain_read_matches_general(std::string_view text, bool& taken) {
  // A declined text counts as success and leaves `taken` false. A caller that expects the plain
  // reader to take the text has to check the flag as well.
  auto plain = parse_plain_mapping(text);
  taken = plain.has_value();
  if (!plain) return ::testing::AssertionSuccess();
  // What the plain reader takes must also be valid for the general reader, so an error here is a
  // mismatch just like a different value.
  auto general = parse_general_yaml_mapping(text);
  if (!general) {
    return ::testing::AssertionFailure() << "the general reader fails: " << general.error();
  }
  // same_tree compares values, not mappings, so each result is put into a value of kind Mapping
  // first.
  YamlValue a;
  a.kind = YamlValue::Kind::Mapping;
  a.mapping = std::move(*plain);
  YamlValue b;
  b.kind = YamlValue::Kind::Mapping;
  b.mapping = std::move(*general);
  return same_tree(a, b);
}

TEST(PlainReader, TakesThePlainFormsAndGivesWhatTheGeneralReaderGives) {
  // A full task in block form: lists of strings, a list whose items are mappings, and both kinds
  // of quotes with their escapes. It has to stay within what the plain reader takes.
  const std::string written =
      "id: T-042\ntitle: \"Fix: login \\\"now\\\"\"\nstatus: in-progress\npriority: high\n"
      "story_points: 3\ndue: 2025-03-14\ntags:\n  - auth\n  - Bug\nassignees:\n  - ana\n"
      "depends_on:\n  - T-040\nchecklist:\n  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n"
      "    text: Reproduce\n    done: true\n    completed_at: 2025-03-05T16:20:00Z\n"
      "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ac\n    text: 'It''s done'\n    done: false\n"
      "sprint: Sprint 4\nepic: Accounts\ncreated_at: 2025-03-01T09:00:00Z\n"
      "updated_at: 2025-03-05T16:20:00+01:00\nteam: core\nestimate_hours: 8\n";
  // Several of these contain characters that have a meaning in other positions: `x:y` has no space
  // after its colon, `-y` none after its dash, and brackets, quotes or `&` in the middle of a
  // value are ordinary text. Keys without a value are null, also inside a list item.
  const std::vector<std::string> taken = {
      "",
      written,
      "a: 1\nb: -2\nc: 1.5\nd: .inf\ne: ~\nf: null\ng: true\nh: 99999999999999999999\n",
      "true: 1\nnull: 2\nx: -y\ny: a - b, c [d] {e} 'f' \"g\" @h `i` %j |k >l *m &n !o ?p :q\n",
      "a:\nb:\nc: x\n",
      "a: caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0nbsp\n",
      "a: \"\"\nb: ''\nc: \"  spaced  \"\nd: ' # not a comment: '\ne: \"t\\tn\\nr\\r\\\\\"\n",
      "list:\n  - a\n  - id: x\n  - id: y\n    empty:\n    z: 1\n  - last\nafter: 1\n",
      "a: x:y\nb: 'a''''b'\nc: \"'\"\nd: a\\b\n",
      "last: no newline",
      "first_key: value\nsecond_key: caf\xC3\xA9 and more text after it\nthird: x\n",
      "a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\ng: 7\nh: 8\ni: 9\n",
  };
  for (const std::string& text : taken) {
    SCOPED_TRACE(text);
    bool was_taken = false;
    EXPECT_TRUE(plain_read_matches_general(text, was_taken));
    // Needed next to the comparison, which a plain reader that declined everything would pass too.
    EXPECT_TRUE(was_taken);
  }
}

TEST(PlainReader, LeavesEverythingElseToTheGeneralReader) {
  // To be declined is no verdict on the text. Some of these are valid YAML, such as flow
  // collections, comments and anchors, and others are errors, such as duplicate keys and unclosed
  // quotes; in both cases the general reader has to give the answer. Near misses matter most here:
  // one extra space or an indent of three columns is enough to decline.
  const std::vector<std::string> left = {
      "# comment\na: 1\n",
      "a: 1 # comment\n",
      "a: 1\n\nb: 2\n",
      "a: 1\r\n",
      "a:\t1\n",
      "a: x\xC2\x85y\n",
      "a: x\xE2\x80\xA8y\n",
      "a: \xEF\xBB\xBFx\n",
      "a: \x7f\n",
      "a: \xFF\n",
      "a: |\n  text\n",
      "a: >\n  text\n",
      "a: [1, 2]\n",
      "a: {b: 1}\n",
      "a: &x 1\nb: *x\n",
      "a: !!str 1\n",
      "a: !t 1\n",
      "a:\n  b: 1\n",
      "a:\n- x\n",
      "a:\n  -x\n",
      "a:\n  -  x\n",
      "a:\n   - x\n",
      "a:\n  - - x\n",
      "a:\n  - x\n    y\n",
      "a: x\n  y\n",
      "a: 'x'\n  y\n",
      "a: x \n",
      "a:  x\n",
      "a: \n",
      "a: x:\n",
      "a: b: c\n",
      "a:x\n",
      "\"a\": 1\n",
      "'a': 1\n",
      "a b: 1\n",
      "a.b: 1\n",
      "1: x\n",
      "-a: 1\n",
      " a: 1\n",
      "a: 1\na: 2\n",
      "list:\n  - k: 1\n    k: 2\n",
      "list:\n  - k: 1\n     j: 2\n",
      "list:\n  - k:\n    - x\n",
      "list:\n  - k:\n      j: 1\n",
      "a: \"x\\u0041\"\n",
      "a: \"x\\/\"\n",
      "a: \"x\" \n",
      "a: \"x\n",
      "a: 'x\n",
      "a: 'x' y\n",
      "a: -\n",
      "a: - x\n",
      "a: ? x\n",
      "a: :x\n",
      "a: #x\n",
      "a: %x\n",
      "a: @x\n",
      "---\na: 1\n",
      "...\n",
      "%YAML 1.1\n---\na: 1\n",
      "? a\n: 1\n",
      "a: 1\n- b\n",
      std::string(300, 'k') + ": 1\n",
      // The same characters further into a longer text.
      "first_key: value\nsecond_key: 1234567\x7f" "89\n",
      "first_key: value\nsecond_key: value\twith a tab\n",
      "first_key: value\nsecond_key: value\rwith a return\n",
      "first_key: value\nsecond_key: value\x01" "with a control\n",
      "first_key: value\nsecond_key: value caf\xC3\xA9 then\xC2\x85next line\n",
  };
  for (const std::string& text : left) {
    // PrintToString shows control characters as escapes, so that a tab or a carriage return can be
    // told apart in a failure report.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_FALSE(parse_plain_mapping(text).has_value());
  }
}

// Front matter as people type it: whichever reader reads it, the reading (or the error) is the one
// the general reader gives, and only the plain forms are taken by the plain reader.
TEST(PlainReader, TrickyFrontMatterReadsAsTheGeneralReaderReadsIt) {
  struct Case {
    const char* name;
    std::string text;
    // Whether parse_plain_mapping is expected to take the text itself instead of declining it.
    bool plain;
  };
  // Duplicate keys are declined, which leaves their error message to the general reader. Different
  // keys that share length and first letters, such as `created_at` and `created_by`, must not be
  // mistaken for duplicates, and neither must equal keys in two separate list items. `1` and `01`
  // are written differently but resolve to the same number.
  const Case cases[] = {
      {"double quotes with escapes", "a: \"x \\\"y\\\" \\\\ \\t\\n\"\n", true},
      {"single quotes with a doubled quote", "a: 'it''s'\n", true},
      {"unicode escape", "a: \"caf\\u00e9 \\U0001F600\"\n", false},
      {"escaped line break", "a: \"x\\\n  y\"\n", false},
      {"quoted text over two lines", "a: \"x\n  y\"\n", false},
      {"plain text over two lines", "a: x\n  y\n", false},
      {"literal block", "a: |\n  one\n  two\n", false},
      {"folded block kept", "a: >+\n  one\n\n", false},
      {"anchor and alias", "a: &n 5\nb: *n\n", false},
      {"anchored list item", "a:\n  - &x v\n  - *x\n", false},
      {"flow sequence", "a: [1, 'two', {k: v}]\n", false},
      {"flow mapping", "a: {b: 1, c: [x]}\n", false},
      {"empty flow collections", "a: []\nb: {}\n", false},
      {"comment line", "# note\na: 1\n", false},
      {"trailing comment", "a: 1 # note\n", false},
      {"comment under a list", "a:\n  - x\n  # note\n  - y\n", false},
      {"hash inside a word", "a: x#y\n", false},
      {"unicode text", "a: \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 caf\xC3\xA9\n", true},
      {"unicode key", "\xC3\xA9t\xC3\xA9: 1\n", false},
      {"next-line character", "a: x\xC2\x85y\n", false},
      {"empty values", "a:\nb: ''\nc: \"\"\nd: ~\n", true},
      {"empty value before a list", "a:\nb:\n  - x\n", true},
      {"duplicate keys", "a: 1\nb: 2\na: 3\n", false},
      {"duplicate keys in a list item", "l:\n  - k: 1\n    k: 2\n", false},
      {"keys equal as values", "1: a\n01: b\n", false},
      {"keys alike in length and first letters",
       "created_at: 1\ncreated_by: 2\nabcdefgh: 3\nabcdefgi: 4\nl:\n  - k_1234x: 1\n    k_1234y: 2\n",
       true},
      {"duplicate null keys", "null: 1\nnull: 2\n", false},
      {"duplicate long keys", "estimated_completion: 1\nestimated_completion: 2\n", false},
      {"duplicate keys apart in a list item", "l:\n  - k: 1\n    j: 2\n    k: 3\n", false},
      {"equal keys in two list items", "l:\n  - k: 1\n  - k: 2\nk: 3\n", true},
      {"crlf line ends", "a: 1\r\nb:\r\n  - x\r\n", false},
      {"carriage return in a value", "a: x\ry\n", false},
      {"byte order mark first", "\xEF\xBB\xBF" "a: 1\n", false},
      {"byte order mark in a value", "a: x\xEF\xBB\xBFy\n", false},
      {"tab before a value", "a:\t1\n", false},
      {"tab indent", "a:\n\t- x\n", false},
      {"blank line", "a: 1\n\nb: 2\n", false},
      {"document markers", "---\na: 1\n...\n", false},
      {"tags", "a: !!str 5\nb: !!int \"7\"\n", false},
      {"explicit key", "? a\n: 1\n", false},
      {"nested mapping", "a:\n  b: 1\n", false},
      {"list item mapping with a deeper line", "a:\n  - k: 1\n      j: 2\n", false},
      {"colon without a space", "a: http://x:80/y\n", true},
      {"null, bool and number keys", "null: 1\ntrue: 2\n", true},
      {"numbers", "a: 0x1F\nb: 1_000\nc: 1e3\nd: -.5\ne: +7\nf: .NaN\n", true},
      {"words older readers take for booleans", "a: yes\nb: No\nc: on\nd: TRUE\ne: Null\n", true},
      {"unclosed quote", "a: \"x\n", false},
      {"text after a closing quote", "a: 'x' y\n", false},
      {"no line end at the end", "a: 1\nb: x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_plain_mapping(c.text).has_value(), c.plain);
    // The first read may be served by either reader, while the second is the general one alone.
    // First their success must agree, then either the messages or the trees.
    auto read = parse_yaml_mapping(c.text);
    auto general = parse_general_yaml_mapping(c.text);
    ASSERT_EQ(read.has_value(), general.has_value());
    if (!read) {
      EXPECT_EQ(read.error(), general.error());
      // Both reads failed, so there are no trees to compare.
      continue;
    }
    YamlValue a;
    a.kind = YamlValue::Kind::Mapping;
    a.mapping = std::move(*read);
    YamlValue b;
    b.kind = YamlValue::Kind::Mapping;
    b.mapping = std::move(*general);
    EXPECT_TRUE(same_tree(a, b));
  }
}

// Documents built at random from the pieces that make the plain reader hesitate: whenever it
// takes one, it gives what the general reader gives.
TEST(PlainReader, RandomDocumentsReadAsTheGeneralReaderReadsThem) {
  // clang-format off
  const std::vector<std::string> atoms = {
      "a", "Z", "0", "7", ".", "-", "+", "e", " ", "  ", ":", ": ", "#", " #", "[", "]", "{",
      "}", ",", "&", "*", "!", "|", ">", "'", "''", "\"", "\\\"", "\\", "\\n", "\\u00e9", "%",
      "@", "`", "?", "~", "\t", "\r", "\n", "\n  ", "\n  - ", "\n    ", "- ", "null", "true",
      ".inf", "1e3", "-5", "\xC3\xA9", "\xC2\x85", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "---"};
  // The list is short so that documents of a few lines often repeat a key and meet the duplicate
  // check. `null` and `true` are in it because they do not resolve to strings.
  const std::vector<std::string> keys = {"a", "b", "id", "text", "null", "true", "k-1", "_x"};
  // clang-format on
  std::mt19937 rng(11);
  // The helpers draw from one shared generator, so an added, removed or reordered draw changes the
  // documents that come after it, and with them the number taken.
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto coin = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // Joins up to three pieces, possibly none. Quotes are put around them without escaping what is
  // inside, so a quoted value can be broken, which is part of the mix. About 20 in 100 values get
  // double quotes, and a fifth of the other 80, about 16, get single quotes.
  auto scalar = [&] {
    std::string v;
    for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) v += pick(atoms);
    if (coin(20)) return "\"" + v + "\"";
    if (coin(20)) return "'" + v + "'";
    return v;
  };
  int taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string doc;
    for (int line = std::uniform_int_distribution<int>(1, 5)(rng); line > 0; --line) {
      doc += pick(keys) + ":";
      // About six keys in ten get their value on the same line. The others are followed by a list
      // of up to three items, and when the count is 0 the key is left without a value.
      if (coin(60)) {
        doc += ' ';
        doc += scalar() + "\n";
        continue;
      }
      doc += "\n";
      for (int item = std::uniform_int_distribution<int>(0, 3)(rng); item > 0; --item) {
        doc += "  - ";
        if (coin(50)) {
          doc += scalar() + "\n";
          continue;
        }
        // The item is a mapping, and half the time it gets a second member. That member is
        // indented by four spaces to line up with the first, which follows the four characters of
        // `  - `.
        doc += pick(keys) + ": " + scalar() + "\n";
        if (coin(50)) doc += "    " + pick(keys) + ": " + scalar() + "\n";
      }
    }
    SCOPED_TRACE(::testing::PrintToString(doc));
    bool was_taken = false;
    // An ASSERT, so that the run stops at the first document that differs and the trace shows that
    // one alone.
    ASSERT_TRUE(plain_read_matches_general(doc, was_taken));
    taken += was_taken ? 1 : 0;
  }
  // The pieces leave enough documents plain for the comparison to mean something.
  EXPECT_GT(taken, 400);
}

TEST(YamlReader, DebugNotation) {
  auto m = parse_ok(
      "a: ~\nb: true\nc: 5\nd: -1\ne: 2.5\nf: \"q\\\"\\n\\t\"\ng: [1, x]\nh: {k: 1}\ni: .nan\n"
      "j: 1e3\n");
  std::vector<std::string> got;
  for (const auto& e : m.entries()) got.push_back(debug_text(e.value));
  // The notation is part of the error texts, as in `got: Number(123)`, so a change of spelling
  // here changes messages too. A float keeps a decimal part even when it is whole: `1e3` is shown
  // as 1000.0, which tells it from an integer.
  const std::vector<std::string> want = {"Null",
                                         "Bool(true)",
                                         "Number(5)",
                                         "Number(-1)",
                                         "Number(2.5)",
                                         "String(\"q\\\"\\n\\t\")",
                                         "Sequence [Number(1), String(\"x\")]",
                                         "Mapping {String(\"k\"): Number(1)}",
                                         "Number(.nan)",
                                         "Number(1000.0)"};
  EXPECT_EQ(got, want);
}

TEST(FieldReaders, ValuesAndMessages) {
  const std::filesystem::path path = "tasks/T-001.md";
  struct Case {
    std::string name;
    std::string yaml;
    std::string reader;  // string, datetime, date, id, list
    std::string want;    // the value's text, "<none>", or "error: <detail>"
  };
  // Calls the reader that the case names and reduces its result to one string, so that a single
  // table can cover five return types. A name that matches none of the branches goes to the list
  // reader.
  auto run = [&](YamlMapping& m, const std::string& reader) -> std::string {
    // A result has two layers: the outer one holds an error or an optional, and the optional is
    // empty when the field has no value. The error has to be tested first, because there is no
    // optional to look at after a failure.
    auto show = [](const auto& r, auto fmt_value) -> std::string {
      // Takes the detail without the prefix that names the file; the next test checks the full
      // text.
      if (!r) return "error: " + r.error().message();
      if (!*r) return "<none>";
      return fmt_value(**r);
    };
    if (reader == "string") {
      return show(optional_string_field(m, "k", path), [](const std::string& s) { return s; });
    }
    if (reader == "datetime") {
      return show(optional_datetime_field(m, "k", path),
                  [](const Instant& t) { return t.to_seconds_z(); });
    }
    if (reader == "date") {
      return show(optional_date_field(m, "k", path), [](const Date& d) { return d.to_string(); });
    }
    if (reader == "id") {
      return show(optional_id_field(m, "k", path), [](const EntityId& id) { return id.str(); });
    }
    return show(string_list_field(m, "k", path), [](const std::vector<std::string>& v) {
      return fmt::format("{}", fmt::join(v, ","));
    });
  };
  // Null counts as absent for strings, datetimes and lists, but an id refuses it, although a
  // missing id is fine. Nothing is converted to text: `k: 123` is an error for a string. Datetimes
  // are normalised to UTC, so 10:00 at +02:00 becomes 08:00, and a date alone becomes midnight. A
  // plain date, in turn, refuses any time after it.
  const Case cases[] = {
      {"string", "k: hello\n", "string", "hello"},
      {"string absent", "other: 1\n", "string", "<none>"},
      {"string null", "k:\n", "string", "<none>"},
      {"string empty quoted", "k: ''\n", "string", ""},
      {"number is not text", "k: 123\n", "string",
       "error: expected string for `k`, got: Number(123)"},
      {"bool is not text", "k: true\n", "string",
       "error: expected string for `k`, got: Bool(true)"},
      {"custom tag is refused", "k: !x y\n", "string",
       "error: expected string for `k`, got: TaggedValue(!x, String(\"y\"))"},
      {"datetime", "k: 2024-03-01T10:00:00+02:00\n", "datetime", "2024-03-01T08:00:00Z"},
      {"datetime with space", "k: 2024-03-01 10:00:00+02:00\n", "datetime", "2024-03-01T08:00:00Z"},
      {"datetime from a date", "k: 2024-03-01\n", "datetime", "2024-03-01T00:00:00Z"},
      {"datetime null", "k: ~\n", "datetime", "<none>"},
      {"datetime word", "k: yesterday\n", "datetime", "error: invalid datetime in `k`: yesterday"},
      {"datetime number", "k: 5\n", "datetime", "error: expected string for `k`, got: Number(5)"},
      {"date", "k: 2025-03-03\n", "date", "2025-03-03"},
      {"date quoted", "k: \"2025-03-03\"\n", "date", "2025-03-03"},
      {"impossible date", "k: 2024-02-30\n", "date",
       "error: invalid date in `k`: input is out of range"},
      {"date with a time", "k: 2025-03-03T00:00:00Z\n", "date",
       "error: invalid date in `k`: trailing input"},
      {"date number", "k: 20250303\n", "date",
       "error: expected date for `k`, got: Number(20250303)"},
      {"id", "k: T-001\n", "id", "T-001"},
      {"id absent", "x: 1\n", "id", "<none>"},
      {"id null", "k:\n", "id", "error: expected string for `k`, got: Null"},
      {"id dot", "k: .x\n", "id",
       "error: invalid id in `k`: internal error: invalid id: id must not start with '.'"},
      {"id space", "k: EPIC 1\n", "id",
       "error: invalid id in `k`: internal error: invalid id: id may only contain letters, digits, "
       "'-' and '_'"},
      {"id too long", "k: " + std::string(65, 'a') + "\n", "id",
       "error: invalid id in `k`: internal error: invalid id: id must be at most 64 characters"},
      {"list", "k: [a, '', a]\n", "list", "a,,a"},
      {"list null", "k:\n", "list", "<none>"},
      {"list of a scalar", "k: ux\n", "list", "error: expected list for `k`, got: String(\"ux\")"},
      {"list with a number", "k: [ux, 5]\n", "list",
       "error: expected list of strings for `k`, got item: Number(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamlMapping m = parse_ok(c.yaml);
    EXPECT_EQ(run(m, c.reader), c.want);
    // The failing cases pass through here too, so the key is gone after an error as well. What is
    // left in the mapping is what no reader has asked for.
    EXPECT_EQ(m.find("k"), nullptr) << "the reader removes its key";
  }
}

TEST(FieldReaders, ErrorsArePareErrorsWithThePath) {
  YamlMapping m = parse_ok("k: 1\n");
  auto r = optional_string_field(m, "k", "tasks/T-001.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "parse error in tasks/T-001.md: expected string for `k`, got: Number(1)");
}

// Pins the exact text written for a value; the test of generated texts further down shows that
// such text reads back unchanged.
TEST(Quoting, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Quotes go beyond what this reader needs: `yes`, `on` and `NaN` are quoted, while `Yes`, `TRUE`
  // and `0x1F` stay plain. A backslash alone does not call for quotes, but once a text is quoted
  // for another reason its backslashes are doubled, as in `C:\dir`.
  const Case cases[] = {
      {"", "\"\""},
      {"Fix login", "Fix login"},
      {"yes", "\"yes\""},
      {"on", "\"on\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"1.0", "\"1.0\""},
      {"-3", "\"-3\""},
      {"42", "\"42\""},
      {"NaN", "\"NaN\""},
      {"1e3", "\"1e3\""},
      {"#tag", "\"#tag\""},
      {"a: b", "\"a: b\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"Yes", "Yes"},
      {"y", "y"},
      {"TRUE", "TRUE"},
      {"a-b", "a-b"},
      {"2024-01-31", "2024-01-31"},
      {"0x1F", "0x1F"},
      {"it's", "it's"},
      {"a\"b", "\"a\\\"b\""},
      {"a\nb", "\"a\\nb\""},
      {"back\\slash", "back\\slash"},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\tb", "a\tb"},
      {"emoji \xF0\x9F\x9A\x80", "emoji \xF0\x9F\x9A\x80"},
      // Plain forms that would not read back as the same string.
      {"[WIP] Fix login", "\"[WIP] Fix login\""},
      {"[a]", "\"[a]\""},
      {"{x}", "\"{x}\""},
      {", then", "\", then\""},
      {"]", "\"]\""},
      {".inf", "\".inf\""},
      {"-.INF", "\"-.INF\""},
      {"\tlead", "\"\\tlead\""},
      {"trail\t", "\"trail\\t\""},
      {"a\rb", "\"a\\rb\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\x07", "\"bell\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
      {"c1\xC2\x85", "\"c1\\x85\""},
      {"c1\xC2\x9F", "\"c1\\x9f\""},
      {"ls\xE2\x80\xA8", "\"ls\\u2028\""},
      {"ps\xE2\x80\xA9", "\"ps\\u2029\""},
      {"bom\xEF\xBB\xBF", "\"bom\\ufeff\""},
      {"nonchar\xEF\xBF\xBF", "\"nonchar\\uffff\""},
      {"latin \xC2\xA0 nbsp", "latin \xC2\xA0 nbsp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(yaml_quote_scalar(c.text), c.want);
  }
}

TEST(Quoting, RawScalarsAndKeys) {
  struct Case {
    std::string text;
    std::string raw;  // yaml_raw_scalar
    std::string key;  // yaml_key
  };
  // A value must read back as a string, so `123` and `true` are quoted. A key is read back through
  // yaml_key_text, which turns the number 123 into the same text again, so it can stay plain.
  // `007` and `1e3` are quoted even as keys, because a number's text does not keep such a
  // spelling: 1e3 would come back as 1000.0.
  const Case cases[] = {
      {"T-001", "T-001", "T-001"},
      {"-x", "-x", "-x"},
      {"_", "_", "_"},
      {"in-progress", "in-progress", "in-progress"},
      {"yes", "yes", "yes"},
      {"123", "\"123\"", "123"},
      {"007", "\"007\"", "\"007\""},
      {"true", "\"true\"", "true"},
      {"null", "\"null\"", "null"},
      {"~", "\"~\"", "\"~\""},
      {"1.5", "\"1.5\"", "1.5"},
      {"1e3", "\"1e3\"", "\"1e3\""},
      {"", "\"\"", "\"\""},
      {"-", "\"-\"", "\"-\""},
      {"a: b", "\"a: b\"", "\"a: b\""},
      {"a #b", "\"a #b\"", "\"a #b\""},
      {"a:b", "a:b", "a:b"},
      {"#x", "\"#x\"", "\"#x\""},
      {"[x", "\"[x\"", "\"[x\""},
      {"line\nbreak", "\"line\\nbreak\"", "\"line\\nbreak\""},
      {"--- x", "--- x", "\"--- x\""},
      {"...", "...", "\"...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(yaml_raw_scalar(c.text), c.raw);
    // A key stands at the start of its line, where `---` and `...` would be read as document
    // markers. The same texts are harmless after `key: `, which is why the two columns differ for
    // them.
    EXPECT_EQ(yaml_key(c.text), c.key);
  }
}

// What a description written as a block reads back as: CR LF as LF, trailing empty lines
// dropped, one final line feed.
std::string block_read_back(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // When no line feed is left, the line runs to the end of the text. The next position is then
    // past the end, which stops the loop.
    std::size_t nl = std::min(text.find('\n', pos), text.size());
    std::string line(text.substr(pos, nl - pos));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  // The final line feed comes with each kept line, so a text made of empty lines alone gives an
  // empty string and not a single line feed.
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Whatever the text, what the writers emit reads back as that same text.
TEST(Quoting, GeneratedTextsReadBackUnchanged) {
  // clang-format off
  const std::vector<std::string> atoms = {
      "a", "Z", "0", "1", "9", ".", "-", "+", "e", " ", "\t", ":", "#", "[", "]", "{", "}", ",",
      "&", "*", "!", "|", ">", "'", "\"", "%", "@", "`", "?", "\\", "\n", "\r", "~", "\x01",
      std::string(1, '\0'), "\x7f", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xEF\xBB\xBF",
      "\xF0\x9F\x98\x80", "null", "true", "inf", ".inf", "nan", "---", "...", "e5", "0x", "yes"};
  // clang-format on
  std::mt19937 rng(7);
  // Both ends of the range are included, hence the size minus one.
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  std::uniform_int_distribution<int> len(1, 5);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // One to five pieces, none of them empty, so the empty text does not come up here; the tables
    // above cover it.
    for (int i = len(rng); i > 0; --i) text += atoms[pick(rng)];
    SCOPED_TRACE(::testing::PrintToString(text));
    // One document holds all three written forms, so a form that runs over its own line shows up
    // as a parse error or a wrong number of entries. The pieces cannot spell `v` or `r`, which
    // keeps the generated key from colliding with the first two; new pieces have to respect that.
    const std::string doc = "v: " + yaml_quote_scalar(text) + "\nr: " + yaml_raw_scalar(text) +
                            "\n" + yaml_key(text) + ": k\n";
    auto m = parse_yaml_mapping(doc);
    ASSERT_TRUE(m.has_value()) << doc << "\n" << m.error();
    ASSERT_EQ(m->size(), 3u) << doc;
    EXPECT_EQ(m->entries()[0].value, YamlValue::string(text));
    EXPECT_EQ(m->entries()[1].value, YamlValue::string(text));
    // The key may have been read as a number, a boolean or null, so its text is compared and not
    // the value.
    EXPECT_EQ(yaml_key_text(m->entries()[2].key), text);

    std::string desc;
    // The writer chooses between a literal block and a form on one line. A block does not keep
    // line ends exactly, so it is compared with block_read_back, while the other forms must return
    // the very same text. The test on `description: |` is enough to tell them apart, because a
    // value that starts with a bar is quoted.
    write_description(desc, text);
    auto d = parse_yaml_mapping(desc);
    ASSERT_TRUE(d.has_value()) << desc << "\n" << d.error();
    ASSERT_NE(d->find("description"), nullptr);
    EXPECT_EQ(*d->find("description"),
              YamlValue::string(desc.starts_with("description: |") ? block_read_back(text) : text))
        << desc;
  }
}

TEST(Description, Forms) {
  struct Case {
    std::string name;
    std::string text;
    std::string written;
    // Differs from `text` where a block is written: CR LF becomes LF, and a final line feed is
    // added if there was none.
    std::string read_back;
  };
  // The 2 in `|2` states the indentation when the first line with content starts with a space;
  // without it a reader would count those spaces as indentation and drop them. So `  code` is
  // written with four spaces and read back with two. Texts with a tab at a line start, a carriage
  // return without a line feed, or a line separator go into double quotes on one line instead.
  const Case cases[] = {
      {"one line", "Plain", "description: Plain\n", "Plain"},
      {"one line with a lone cr", "a\rb", "description: \"a\\rb\"\n", "a\rb"},
      {"two lines", "First\nSecond", "description: |\n  First\n  Second\n", "First\nSecond\n"},
      {"crlf", "First\r\nSecond\r\n", "description: |\n  First\n  Second\n", "First\nSecond\n"},
      {"empty inner line", "a\n\nb\n", "description: |\n  a\n  \n  b\n", "a\n\nb\n"},
      {"indented first line", "  code\nnext\n", "description: |2\n    code\n  next\n",
       "  code\nnext\n"},
      {"indented after an empty line", "\n  x\n", "description: |2\n  \n    x\n", "\n  x\n"},
      {"tab at a line start", "a\n\tb", "description: \"a\\n\\tb\"\n", "a\n\tb"},
      {"cr without lf", "a\rb\nc", "description: \"a\\rb\\nc\"\n", "a\rb\nc"},
      {"line separator", "a\xE2\x80\xA8\nb", "description: \"a\\u2028\\nb\"\n", "a\xE2\x80\xA8\nb"},
      {"markers stay content", "# not a comment\n---\nkey: value\n",
       "description: |\n  # not a comment\n  ---\n  key: value\n",
       "# not a comment\n---\nkey: value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_description(out, c.text);
    EXPECT_EQ(out, c.written);
    auto m = parse_yaml_mapping(out);
    ASSERT_TRUE(m.has_value()) << m.error();
    ASSERT_NE(m->find("description"), nullptr);
    EXPECT_EQ(*m->find("description"), YamlValue::string(c.read_back));
  }
}

TEST(Extra, KeyTextAndJson) {
  auto m = parse_ok(
      "3: a\ntrue: b\nnull: c\n1.5: d\n[x, y]: e\n{k: v}: f\nn: .nan\ni: -.inf\nt: !tag 5\n"
      "nested: {z: 1, 2: [true, null]}\nbig: 18446744073709551615\nneg: -4\n");
  // Keys of any kind become text: scalars in their usual spelling, and collections as block YAML,
  // so that `[x, y]` becomes the two lines `- x` and `- y`.
  std::vector<std::string> keys;
  for (const auto& e : m.entries()) keys.push_back(yaml_key_text(e.key));
  const std::vector<std::string> want_keys = {"3", "true", "null", "1.5",    "- x\n- y", "k: v",
                                              "n", "i",    "t",    "nested", "big",      "neg"};
  EXPECT_EQ(keys, want_keys);

  ExtraMap extra = extra_from_mapping(std::move(m));
  // Looks at the mapping after the move on purpose: the conversion is expected to leave it empty.
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(extra["3"], "a");
  // JSON has no NaN and no infinity, so both become null. The custom tag on `t` is dropped, and
  // its number is kept.
  EXPECT_EQ(extra["n"], nullptr);
  EXPECT_EQ(extra["i"], nullptr);
  EXPECT_EQ(extra["t"], 5);
  EXPECT_EQ(extra["nested"], json::Value::parse(R"({"2": [true, null], "z": 1})"));
  // The highest unsigned 64-bit number must survive as an integer, since a double cannot hold it
  // exactly.
  EXPECT_EQ(extra["big"], json::Value(UINT64_MAX));
  EXPECT_EQ(extra["neg"], -4);
}

// Whether two parsed JSON trees are the same: types, values, items, and members in order.
::testing::AssertionResult same_node(const json::Node& a, const json::Node& b) {
  // NaN does not equal itself, so a pair of NaNs is accepted explicitly. All the scalar fields are
  // compared whatever the type is, so a field that the type does not use must match as well.
  const bool same_scalar = a.type == b.type && a.boolean == b.boolean && a.uint == b.uint &&
                           a.sint == b.sint && a.str == b.str &&
                           (a.real == b.real || (std::isnan(a.real) && std::isnan(b.real)));
  if (!same_scalar || a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return ::testing::AssertionFailure() << json::to_compact(json::to_value(a)) << " differs from "
                                         << json::to_compact(json::to_value(b));
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (auto r = same_node(a.items[i], b.items[i]); !r) return r;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first) {
      return ::testing::AssertionFailure() << "member " << a.members[i].first << " against "
                                           << b.members[i].first;
    }
    if (auto r = same_node(a.members[i].second, b.members[i].second); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// The parsed JSON of a YAML value is made directly, as parsing its JSON value would give it.
TEST(Extra, NodesAreTheNodesOfTheJsonValues) {
  // Gathers the conversions in which two routes could drift apart: keys that are not strings, NaN
  // and infinity, a tag, negative zero, a tiny float, empty collections at several depths and the
  // largest unsigned number.
  auto m = parse_ok(
      "3: a\ntrue: b\nnull: c\n1.5: d\n[x, y]: e\n{k: v}: f\nn: .nan\ni: -.inf\nt: !tag 5\n"
      "nested: {z: 1, 2: [true, null, -0.0, 2.5e-300], b: {}, a: [[]]}\n"
      "big: 18446744073709551615\nneg: -4\ns: \"caf\\u00e9\"\nlist: [1, x, {q: ~}]\n");
  YamlValue whole;
  whole.kind = YamlValue::Kind::Mapping;
  // Copied and not moved, because the entries of `m` are still added one by one below.
  whole.mapping = m;
  // Keys whose texts are equal: the later one wins.
  YamlValue dup;
  dup.kind = YamlValue::Kind::Mapping;
  dup.mapping = parse_ok("b: 1\n3: number\n\"3\": text\na: 2\n");
  // A positive number under the signed kind. It is built by hand because the reader gives such a
  // number the unsigned kind, and both routes must still agree on it.
  YamlValue negative_int;
  negative_int.kind = YamlValue::Kind::Int;
  negative_int.sint = 7;
  std::vector<YamlValue> values = {whole, dup, negative_int, YamlValue{}};
  // Adds each value on its own as well, so that a mismatch is also reported for the small value
  // that causes it and not just for the whole mapping.
  for (const auto& e : m.entries()) values.push_back(e.value);
  for (const YamlValue& v : values) {
    SCOPED_TRACE(debug_text(v));
    EXPECT_TRUE(same_node(yaml_to_node(v), json::to_node(yaml_to_json(v))));
  }
}

TEST(Extra, LaterEqualKeyTextWins) {
  // The number 3 and the string "3" are two keys in YAML but have the same text, so one entry has
  // to give way in the map.
  ExtraMap extra = extra_from_mapping(parse_ok("3: number\n\"3\": text\n"));
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra["3"], "text");
}

TEST(Extra, Rendering) {
  // The members are added out of order, and the written text has them sorted by key. A collection
  // with content starts on the next line and leaves a space after the colon, which is part of the
  // format; an empty one stays on the line as `[]` or `{}`.
  ExtraMap extra;
  extra["labels"] = json::Value::array({"a", "b"});
  extra["meta"] = json::Value::parse(R"({"x": 1, "y": [true]})");
  extra["empty"] = json::Value::array();
  extra["obj"] = json::Value::object();
  // Has to be written with its decimal part, since a bare `1` would read back as an integer. The
  // string below it needs quotes for a similar reason: a bare `123` would come back as a number.
  extra["f"] = 1.0;
  extra["s"] = "123";
  extra["n"] = nullptr;
  extra["7"] = "x";
  extra["a: b"] = 1;
  extra["list of lists"] = json::Value::parse(R"([[1, 2], {"k #": "v"}])");
  std::string out;
  write_extra(out, extra);
  EXPECT_EQ(out,
            "7: x\n"
            "\"a: b\": 1\n"
            "empty: []\n"
            "f: 1.0\n"
            "labels: \n  - a\n  - b\n"
            "list of lists: \n  - \n    - 1\n    - 2\n  - \n    \"k #\": v\n"
            "meta: \n  x: 1\n  y: \n    - true\n"
            "n: null\n"
            "obj: {}\n"
            "s: \"123\"\n");
  auto m = parse_yaml_mapping(out);
  ASSERT_TRUE(m.has_value()) << m.error();
  // The exact text is not enough: the nested lists, the quoted keys and the types of the values
  // must also come back as they were.
  EXPECT_EQ(extra_from_mapping(std::move(*m)), extra);
}

// A reader refuses keys whose colon lies more than 1024 characters away, quoted or not.
TEST(Extra, LongKeysUseTheExplicitForm) {
  // At 1500 characters the key is past that distance, so it is written after `? `, with its value
  // on a line that starts with `: `. The same key inside `short` takes this form two spaces
  // further in, while the short keys next to it keep the usual one.
  const std::string key(1500, 'k');
  ExtraMap extra;
  extra[key] = json::Value::array({"a"});
  extra["short"] = json::Value::object({{key, 1}, {"x: y", 2}});
  std::string out;
  write_extra(out, extra);
  EXPECT_EQ(out, "? " + key + "\n: \n  - a\nshort: \n  ? " + key + "\n  : 1\n  \"x: y\": 2\n");
  auto m = parse_yaml_mapping(out);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(extra_from_mapping(std::move(*m)), extra);
}

}  // namespace
}  // namespace corvane::frontmatter
