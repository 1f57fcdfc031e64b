/*
 * Checks that one describe() per record, together with an EnumInfo per enumeration, drives
 * decoding, encoding and JSON Schema output alike. Decoding is tried from a dynamic value, where
 * members come in key order and errors carry no position, and from text, where source order,
 * duplicates and positions count. Encoding is tried in declared and in sorted order. The schema
 * tests compare whole documents, so a changed modifier or doc string in the sample types below
 * also changes the expected texts.
 */
#include "common/record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace corvane {

// No entry of Shade carries a doc, while Mood mixes entries with and without one; the two cases
// give differently shaped schemas.
enum class Shade { Red, DarkBlue };
enum class Mood { Calm, Busy, Away };

struct Inner {
  std::string name;
  // Optional, so the array form may stop before it: ["only"] decodes with n empty. In the object
  // form it may be absent too.
  std::optional<std::uint32_t> n;

  template <class V>
  static void describe(V& v) {
    v.record("Inner");
    v.field("name", &Inner::name);
    v.field("n", &Inner::n, record::SkipIfNone{});
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The declared order of these seven fields is part of what is tested: it sets the positions in the
// array form, the order of to_ordered, and which missing field is reported first. The aggregate
// initialisers in the tests rely on the member order as well.
struct Sample {
  std::string id;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Shade shade = Shade::Red;
  std::optional<Inner> inner;
  std::uint32_t count = 0;

  template <class V>
  static void describe(V& v) {
    v.record("Sample", "A sample record.\nSecond line.");
    v.field("id", &Sample::id, record::Doc{"The id."});
    // A default makes the field optional on input and also appears in the schema as "default":
    // false.
    v.field("flag", &Sample::flag, record::Default{false});
    v.field("note", &Sample::note, record::SkipIfNone{});
    // An absent list decodes as empty, but an explicit null is refused, since a default does not
    // make the type nullable.
    v.field("tags", &Sample::tags, record::Default{record::EmptyArray{}});
    // Leaves the field out of "required" without publishing a default; when absent, the member
    // keeps its initial value, Red.
    v.field("shade", &Sample::shade, record::NotRequired{});
    // Has no skip modifier, so an empty value is encoded as "inner": null, in contrast to note,
    // which disappears.
    v.field("inner", &Sample::inner, record::Doc{"Nested."});
    // No default and not optional, so together with id this is what an input must supply.
    v.field("count", &Sample::count);
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Refers to itself, like a tree node.
struct TreeNode {
  std::string label;
  // A vector may be declared with the still incomplete TreeNode, which is what lets the type
  // contain itself.
  std::vector<TreeNode> children;

  template <class V>
  static void describe(V& v) {
    v.record("TreeNode");
    v.field("label", &TreeNode::label);
    v.field("children", &TreeNode::children, record::Default{record::EmptyArray{}});
  }
};

struct Counted {
  std::uint64_t total = 0;
  json::Value payload;
  std::optional<json::Value> extra;

  template <class V>
  static void describe(V& v) {
    v.record("Counted");
    // Usize replaces the usual codec of the 64-bit integer: the schema format becomes "uint" and
    // decode errors name usize.
    v.field("total", &Counted::total, record::As<record::Usize>{}, record::Default{0});
    v.field("payload", &Counted::payload);
    v.field("extra", &Counted::extra, record::Doc{"Anything."});
  }
};

}  // namespace corvane

namespace corvane::record {
// The specialisation must be declared before anything instantiates the codec or schema of a record
// that holds a Shade. Sample::describe is a template, so defining Sample earlier does not yet need
// it.
template <>
struct EnumInfo<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<Shade>, 2> entries{{
      {Shade::Red, "red"},
      {Shade::DarkBlue, "dark-blue"},
  }};
};
template <>
struct EnumInfo<Mood> {
  static constexpr std::string_view name = "Mood";
  static constexpr std::string_view doc = "How one feels.";
  static constexpr std::array<EnumEntry<Mood>, 3> entries{{
      {Mood::Calm, "calm"},
      {Mood::Busy, "busy", "Do not disturb."},
      {Mood::Away, "away", "Gone."},
  }};
};
}  // namespace corvane::record

namespace corvane {
namespace {

using testing::js;

TEST(RecordDecode, ObjectFormFillsFieldsAndDefaults) {
  // The unknown member is skipped even though it holds a nested structure, and the five fields not
  // given take their defaults or stay empty.
  auto s = record::from_value<Sample>(js(R"({"id": "a", "count": 3, "unknown": [1, {}]})"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, (Sample{.id = "a", .count = 3}));

  // 4294967295 is the largest u32, so the upper bound itself must be accepted; the refusals below
  // try the number after it.
  auto full = record::from_value<Sample>(js(
      R"({"id": "b", "flag": true, "note": "n", "tags": ["x", ""], "shade": "dark-blue",
          "inner": {"name": "i", "n": 7}, "count": 4294967295})"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(*full, (Sample{"b", true, "n", {"x", ""}, Shade::DarkBlue, Inner{"i", 7}, 4294967295u}));
}

TEST(RecordDecode, RefusalsUseTheReaderMessages) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Wrong kinds are reported as "invalid type", numbers outside the range as "invalid value". For
  // {} both id and count are missing, and the first declared one is named. In the array form the
  // length in the message is the number of elements received: ["a"] gives 1, although the required
  // count stands in the seventh place.
  const Case cases[] = {
      {R"({"count": 1})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id": "a"})", "missing field `count`"},
      {R"({"id": 5, "count": 1})", "invalid type: integer `5`, expected a string"},
      {R"({"id": "a", "count": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id": "a", "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id": "a", "count": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id": "a", "count": 1, "tags": null})", "invalid type: null, expected a sequence"},
      {R"({"id": "a", "count": 1, "flag": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id": "a", "count": 1, "inner": {"n": 1}})", "missing field `name`"},
      {R"({"id": "a", "count": 1, "inner": 3})", "invalid type: integer `3`, expected struct Inner"},
      {R"({"id": "a", "count": 1, "shade": "Red"})",
       "unknown variant `Red`, expected `red` or `dark-blue`"},
      {R"({"id": "a", "count": 1, "shade": 5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"id": "a", "count": 1, "shade": {"red": 1}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"id": "a", "count": 1, "shade": {}})", "invalid value: map, expected map with a single key"},
      // Keys of a dynamic value are visited in ascending order: "count" before "id".
      {R"({"id": 5, "count": "x"})", "invalid type: string \"x\", expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 7 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements"},
      {R"(["a", false, null, [], "red", null, 1, "extra"])",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // js() parses the input first, so refusals come from the record decoder working on a finished
    // value and not from reading the text.
    auto s = record::from_value<Sample>(js(c.input));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), c.error);
  }
}

// A number written with a zero fraction or an exponent is an integer, as JSON Schema counts it;
// the range of each integer type still holds, and a fraction is still refused.
TEST(RecordDecode, WholeFloatsAreIntegers) {
  struct Case {
    std::string input;
    // The decoded value as text, or the error.
    std::string u8, u32, u64, usize, i64;
  };
  // Folds a result into one string, either the number or the error message, so that a table cell
  // can hold both outcomes.
  const auto decoded = [](auto r) { return r ? fmt::format("{}", *r) : r.error().to_string(); };
  // Each row gives one input and its outcome for the five integer types. For example, 256.0 is
  // whole but one past the u8 limit of 255, so only the u8 column holds an error. A whole number
  // out of range is an "invalid value", while a fraction such as 2.5 is an "invalid type". -0.0
  // reads as 0, even for the unsigned types.
  const Case cases[] = {
      {"2.0", "2", "2", "2", "2", "2"},
      {"0.0", "0", "0", "0", "0", "0"},
      {"-0.0", "0", "0", "0", "0", "0"},
      {"1e2", "100", "100", "100", "100", "100"},
      {"255.0", "255", "255", "255", "255", "255"},
      {"256.0", "invalid value: floating point `256.0`, expected u8", "256", "256", "256", "256"},
      {"-2.0", "invalid value: floating point `-2.0`, expected u8",
       "invalid value: floating point `-2.0`, expected u32",
       "invalid value: floating point `-2.0`, expected u64",
       "invalid value: floating point `-2.0`, expected usize", "-2"},
      {"4294967295.0", "invalid value: floating point `4294967295.0`, expected u8", "4294967295",
       "4294967295", "4294967295", "4294967295"},
      {"4294967296.0", "invalid value: floating point `4294967296.0`, expected u8",
       "invalid value: floating point `4294967296.0`, expected u32", "4294967296", "4294967296",
       "4294967296"},
      // 2^63 is past i64; 2^64 (the reader's floating point for an integer beyond 64 bits) is
      // past u64.
      {"9223372036854775808.0",
       "invalid value: floating point `9.223372036854776e+18`, expected u8",
       "invalid value: floating point `9.223372036854776e+18`, expected u32", "9223372036854775808",
       "9223372036854775808",
       "invalid value: floating point `9.223372036854776e+18`, expected i64"},
      {"-9223372036854775808.0",
       "invalid value: floating point `-9.223372036854776e+18`, expected u8",
       "invalid value: floating point `-9.223372036854776e+18`, expected u32",
       "invalid value: floating point `-9.223372036854776e+18`, expected u64",
       "invalid value: floating point `-9.223372036854776e+18`, expected usize",
       "-9223372036854775808"},
      {"18446744073709551616",
       "invalid value: floating point `1.8446744073709552e+19`, expected u8",
       "invalid value: floating point `1.8446744073709552e+19`, expected u32",
       "invalid value: floating point `1.8446744073709552e+19`, expected u64",
       "invalid value: floating point `1.8446744073709552e+19`, expected usize",
       "invalid value: floating point `1.8446744073709552e+19`, expected i64"},
      {"2.5", "invalid type: floating point `2.5`, expected u8",
       "invalid type: floating point `2.5`, expected u32",
       "invalid type: floating point `2.5`, expected u64",
       "invalid type: floating point `2.5`, expected usize",
       "invalid type: floating point `2.5`, expected i64"},
      {"1e-1", "invalid type: floating point `0.1`, expected u8",
       "invalid type: floating point `0.1`, expected u32",
       "invalid type: floating point `0.1`, expected u64",
       "invalid type: floating point `0.1`, expected usize",
       "invalid type: floating point `0.1`, expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A dynamic value, so that the errors carry no position.
    const std::optional<json::Node> n = json::to_node(js(c.input));
    const record::DecodeCtx ctx;
    EXPECT_EQ(decoded(record::Codec<std::uint8_t>::decode(*n, ctx)), c.u8);
    EXPECT_EQ(decoded(record::Codec<std::uint32_t>::decode(*n, ctx)), c.u32);
    EXPECT_EQ(decoded(record::Codec<std::uint64_t>::decode(*n, ctx)), c.u64);
    // Usize is itself a codec and is called directly; it accepts the same numbers as the u64 codec
    // in these rows, but its errors say usize.
    EXPECT_EQ(decoded(record::Usize::decode(*n, ctx)), c.usize);
    EXPECT_EQ(decoded(record::Codec<std::int64_t>::decode(*n, ctx)), c.i64);
  }
  // Through a record: an optional integer field and the array form read them alike.
  auto s =
      record::from_text<Sample>(R"({"id": "a", "count": 3.0, "inner": {"name": "i", "n": 7e0}})");
  // Here the numbers come straight from text: 3.0 for a required field and 7e0 for an optional one
  // inside a nested record.
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->inner->n, 7u);
  auto a = record::from_value<Inner>(js(R"(["i", 1.0])"));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->n, 1u);
}

TEST(RecordDecode, TextKeepsMemberOrderDuplicatesAndPositions) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Text is read in source order, so the bad id is reported before the bad count, the reverse of
  // the dynamic value case. Columns count from 1: in the first row the digit 5 stands at column 8.
  // The duplicate is reported at column 21, the closing quote of the second value "b", not at the
  // repeated key. The surplus array element is reported at its end, column 46, and with different
  // words than for a dynamic value.
  const Case cases[] = {
      {R"({"id": 5, "count": "x"})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "a", "id": "b", "count": 1})", "duplicate field `id` at line 1 column 21"},
      {"{\"id\": \"a\"\n}", "missing field `count` at line 2 column 1"},
      {R"(["a", false, null, [], "red", null, 1, "extra"])", "trailing characters at line 1 column 46"},
      {R"({"id": "a", "count": 1)", "EOF while parsing an object at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto s = record::from_text<Sample>(c.input);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), c.error);
  }
  // Unknown members may repeat; inside dynamic values the later one wins.
  auto ok = record::from_text<Counted>(R"({"x": 1, "x": 2, "payload": {"k": 1, "k": 2}})");
  // A repeated unknown member is no error, whereas a repeated declared field is, as the id row
  // above shows.
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(json::to_compact(ok->payload), R"({"k":2})");
}

TEST(RecordDecode, ArrayFormTakesFieldsByPosition) {
  // The forms can be mixed: the enumeration is given as a map with a single key and null as its
  // content, and the nested record as an array of its own.
  auto s = record::from_value<Sample>(js(R"(["a", true, null, ["t"], {"dark-blue": null}, ["i"], 2])"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, (Sample{"a", true, std::nullopt, {"t"}, Shade::DarkBlue, Inner{"i", std::nullopt}, 2}));

  // Trailing fields that have defaults or are optional may be left off.
  auto inner = record::from_value<Inner>(js(R"(["only"])"));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (Inner{"only", std::nullopt}));
  auto none = record::from_value<Inner>(js("[]"));
  // The name is required, so an empty array fails even though n could be left off.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "invalid length 0, expected struct Inner with 2 elements");
}

TEST(RecordEncode, DeclaredOrderOrSortedAndSkips) {
  // The empty note is skipped, while the empty tags are still written as []. The skip inside the
  // nested record applies too, so inner holds only its name.
  const Sample s{"a", false, std::nullopt, {}, Shade::DarkBlue, Inner{"i", std::nullopt}, 9};
  // Both calls encode the same data; only the member order differs, and it reaches into nothing
  // but the layout of the text.
  EXPECT_EQ(json::to_compact(record::to_ordered(s)),
            R"({"id":"a","flag":false,"tags":[],"shade":"dark-blue","inner":{"name":"i"},"count":9})");
  EXPECT_EQ(json::to_compact(record::to_value(s)),
            R"({"count":9,"flag":false,"id":"a","inner":{"name":"i"},"shade":"dark-blue","tags":[]})");
  // With inner unset, the output has "inner": null, and a note that is set now appears in its
  // sorted place.
  const Sample with_note{.id = "b", .note = "hi"};
  EXPECT_EQ(json::to_compact(record::to_value(with_note)),
            R"({"count":0,"flag":false,"id":"b","inner":null,"note":"hi","shade":"red","tags":[]})");
}

TEST(RecordSchema, RecordRootHasDefsRequiredAndAnnotations) {
  const json::Value root = schema::root_schema<Sample>();
  // The expected document shows how modifiers map to keywords. Only id and count are "required",
  // because each other field is optional, has a default or is marked NotRequired. The optional
  // string becomes a two-type list, whereas the optional record needs "anyOf", since its type is a
  // reference. Member order does not matter in this comparison, but array order does.
  const json::Value want = js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "Sample",
    "description": "A sample record.\nSecond line.",
    "type": "object",
    "properties": {
      "id": {"type": "string", "description": "The id."},
      "flag": {"type": "boolean", "default": false},
      "note": {"type": ["string", "null"]},
      "tags": {"type": "array", "items": {"type": "string"}, "default": []},
      "shade": {"$ref": "#/$defs/Shade"},
      "inner": {"anyOf": [{"$ref": "#/$defs/Inner"}, {"type": "null"}], "description": "Nested."},
      "count": {"type": "integer", "format": "uint32", "minimum": 0}
    },
    "required": ["id", "count"],
    "$defs": {
      "Shade": {"type": "string", "enum": ["red", "dark-blue"]},
      "Inner": {
        "type": "object",
        "properties": {
          "name": {"type": "string"},
          "n": {"type": ["integer", "null"], "format": "uint32", "minimum": 0}
        },
        "required": ["name"]
      }
    }
  })");
  // The dump is printed only on failure, to make the difference from the expected schema readable.
  EXPECT_EQ(root, want) << root.dump(2);
  // "required" keeps the declared order although "properties" are written sorted.
  EXPECT_EQ(json::to_compact(root["required"]), R"(["id","count"])");
}

TEST(RecordSchema, EnumerationsAndSpecialForms) {
  // An entry without a doc goes into an "enum" list, and each documented entry becomes a "const"
  // with its description, all joined by "oneOf". Shade, with no docs, needs just one "enum" list.
  EXPECT_EQ(schema::root_schema<Mood>(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "Mood",
    "description": "How one feels.",
    "oneOf": [
      {"type": "string", "enum": ["calm"]},
      {"type": "string", "const": "busy", "description": "Do not disturb."},
      {"type": "string", "const": "away", "description": "Gone."}
    ]
  })"));
  // As the root, a dynamic value puts no constraint on its content, so only the dialect and the
  // title remain.
  EXPECT_EQ(schema::root_schema<json::Value>(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "AnyValue"})"));
  // The plain dynamic value refers to the shared AnyValue definition, which is simply true. The
  // optional one is written in place with just its description and is not required. The default of
  // total keeps it out of "required" too.
  EXPECT_EQ(schema::root_schema<Counted>(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "Counted",
    "type": "object",
    "properties": {
      "total": {"type": "integer", "format": "uint", "minimum": 0, "default": 0},
      "payload": {"$ref": "#/$defs/AnyValue"},
      "extra": {"description": "Anything."}
    },
    "required": ["payload"],
    "$defs": {"AnyValue": true}
  })"));
}

TEST(RecordSchema, SelfReferenceStandsOnceInDefs) {
  const json::Value root = schema::root_schema<TreeNode>();
  // The items point to a named definition instead of repeating the body, which for a type
  // containing itself would not end.
  EXPECT_EQ(root["properties"]["children"]["items"], js(R"({"$ref": "#/$defs/TreeNode"})"));
  ASSERT_TRUE(root.contains("$defs"));
  EXPECT_EQ(root["$defs"].size(), 1u);
  // Both are copies, so members can be erased from the body without touching the definition it is
  // compared with.
  json::Value def = root["$defs"]["TreeNode"];
  json::Value body = root;
  body.erase("$schema");
  body.erase("title");
  body.erase("$defs");
  // Once the members that belong only to the root are gone, the root must describe the type
  // exactly as its entry in "$defs" does.
  EXPECT_EQ(def, body);
}

}  // namespace
}  // namespace corvane
