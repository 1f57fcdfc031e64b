#include "common/json_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/record_writer.h"

namespace corvane {
namespace {

enum class Tone { Soft, VeryLoud };

}  // namespace
}  // namespace corvane

namespace corvane::record {
template <>
struct EnumInfo<Tone> {
  // The whole trait, as a published enum has it; this test reads only the entries.
  [[maybe_unused]] static constexpr std::string_view name = "Tone";
  [[maybe_unused]] static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<Tone>, 2> entries{{
      {Tone::Soft, "soft"},
      {Tone::VeryLoud, "very-loud"},
  }};
};
}  // namespace corvane::record

namespace corvane {
namespace {

struct Leaf {
  std::string name;
  std::optional<std::uint32_t> weight;

  template <class V>
  static void describe(V& v) {
    v.record("Leaf");
    v.field("name", &Leaf::name);
    v.field("weight", &Leaf::weight, record::SkipIfNone{});
  }
};

// Declared out of key order, with every kind of member and modifier a record can have.
struct Mixed {
  std::string zeta;
  std::optional<std::string> alpha;
  std::vector<std::string> tags;
  std::vector<Leaf> leaves;
  std::optional<Leaf> first;
  Tone tone = Tone::Soft;
  std::optional<Tone> other_tone;
  double score = 0;
  std::int64_t delta = 0;
  std::uint64_t total = 0;
  bool flag = false;
  Date day{2024, 2, 29};
  std::optional<Instant> at;
  Uuid id;
  json::Value extra = json::Value::object();
  std::optional<json::Value> payload;
  std::map<std::string, json::Value> fields;
  std::vector<std::string> skipped_when_empty;
  std::optional<std::string> nullable;
  std::string hidden_when_x;

  template <class V>
  static void describe(V& v) {
    v.record("Mixed");
    v.field("zeta", &Mixed::zeta);
    v.field("alpha", &Mixed::alpha, record::SkipIfNone{});
    v.field("tags", &Mixed::tags);
    v.field("leaves", &Mixed::leaves);
    v.field("first", &Mixed::first);
    v.field("tone", &Mixed::tone);
    v.field("other_tone", &Mixed::other_tone);
    v.field("score", &Mixed::score);
    v.field("delta", &Mixed::delta);
    v.field("total", &Mixed::total, record::As<record::Usize>{});
    v.field("flag", &Mixed::flag);
    v.field("day", &Mixed::day);
    v.field("at", &Mixed::at);
    v.field("id", &Mixed::id);
    v.field("extra", &Mixed::extra);
    v.field("payload", &Mixed::payload);
    v.field("fields", &Mixed::fields);
    v.field("skipped_when_empty", &Mixed::skipped_when_empty, record::SkipIfEmpty{});
    v.field("nullable", &Mixed::nullable, record::As<record::Nullable<record::Codec<std::string>>>{});
    v.field("hidden_when_x", &Mixed::hidden_when_x,
            record::SkipIf{[](const std::string& s) { return s == "x"; }});
  }
};

std::string direct_text(const json::Value& v) {
  std::string out;
  json::PrettyWriter(out).value(v);
  return out;
}

using Form = json::PrettyWriter::Form;

// What a writer of the form gives for this text: the text, or the inside of the JSON string
// that holds it (the compact text of that string without its quotes).
std::string in_form(Form form, const std::string& text) {
  if (form == Form::Text) return text;
  const std::string quoted = json::to_compact(json::Value(text));
  return quoted.substr(1, quoted.size() - 2);
}

// Strings that need escapes, replacement or nothing at all.
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "",
        "plain",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "quote \" backslash \\ slash /",
        "tab\tnew\nline\rreturn\bback\fform",
        std::string("nul \0 inside", 12),
        "\x7f delete stays",
        "lone \xFF byte",
        "cut \xE2\x82",
        "overlong \xC0\x80",
        "surrogate \xED\xA0\x80 half",
        "beyond \xF4\x90\x80\x80",
        "\x80",
        "mixed \x01 and \xFE and \xC3\xA9",
    };
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    t.push_back(controls);
    // Plain text is skipped eight or sixteen bytes at a time: every kind of byte at every offset
    // of the first blocks and of what follows them, and bytes just beside the ones that need work.
    for (const std::string& special :
         std::vector<std::string>{"\"", "\\", std::string(1, '\0'), "\x1f", " ", "!", "#", "[", "]",
                                  "\x7f", "\xC3\xA9", "\xFF", "\xE2\x82"}) {
      for (std::size_t at = 0; at <= 17; ++at) {
        t.push_back(std::string(at, 'a') + special + std::string(17 - at, 'b'));
      }
      for (std::size_t length : {8u, 15u, 16u, 31u, 32u, 41u}) {
        for (std::size_t at = 0; at < length; ++at) {
          t.push_back(std::string(at, 'a') + special + std::string(length - 1 - at, 'b'));
        }
      }
    }
    return t;
  }();
  return texts;
}

// Values of every kind, with the awkward texts as strings and as keys.
std::vector<json::Value> awkward_values() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<json::Value> cases = {
      json::Value(nullptr),
      json::Value(true),
      json::Value(false),
      json::Value(0),
      json::Value(std::numeric_limits<std::int64_t>::min()),
      json::Value(std::numeric_limits<std::uint64_t>::max()),
      json::Value::array(),
      json::Value::object(),
      json::Value::array({json::Value::array(), json::Value::object(), json::Value::array({1})}),
      json::Value{{"a", json::Value::array()}, {"b", json::Value::object()}, {"c", {{"d", {1, 2}}}}},
      json::Value{{"deep", {{"er", {{"still", json::Value::array({json::Value::object()})}}}}}},
  };
  // Deeper than the indents the writer keeps ready.
  json::Value nested = json::Value{{"leaf", 1}};
  for (int depth = 0; depth < 40; ++depth) nested = json::Value::array({nested, depth});
  cases.push_back(nested);
  for (double d : {0.0, -0.0, 0.1, -3.5, 1e-7, 1e21, 1e15, 1e16, 123456.789, 5e-324,
                   std::numeric_limits<double>::max(), -1.2345678901234567e-300, 2.0 / 3.0,
                   std::nan(""), kInf, -kInf}) {
    cases.emplace_back(d);
    cases.push_back(json::Value{{"score", d}});
  }
  for (const std::string& s : awkward_texts()) {
    cases.emplace_back(s);
    cases.push_back(json::Value{{s, json::Value::array({s})}});
  }
  return cases;
}

TEST(PrettyWriter, WritesTheBytesOfTheTreeWriter) {
  for (const json::Value& v : awkward_values()) {
    const std::string want = json::to_pretty(v);
    SCOPED_TRACE(want);
    EXPECT_EQ(direct_text(v), want);
  }
}

// Written as string content, the text is what escaping the pretty text afterwards would give.
TEST(PrettyWriter, WritesStringContentInOnePass) {
  for (const json::Value& v : awkward_values()) {
    const std::string want = in_form(Form::StringContent, json::to_pretty(v));
    SCOPED_TRACE(want);
    std::string out = "kept ";
    json::PrettyWriter(out, Form::StringContent).value(v);
    EXPECT_EQ(out, "kept " + want);
  }
  for (const std::string& s : awkward_texts()) {
    SCOPED_TRACE(s);
    std::string out;
    json::append_string_content(out, s);
    EXPECT_EQ(out, in_form(Form::StringContent, s));
  }
}

TEST(CompactWriter, HandsOverTheBytesOfTheTreeWriter) {
  std::vector<json::Value> cases = awkward_values();
  // Long strings with escapes and UTF-8 around the points where pieces are gathered or handed
  // on, behind members that fill the gathered text to different lengths.
  std::string long_text(5000, 'a');
  for (std::size_t at : {1023u, 1024u, 2047u, 4095u, 4096u}) long_text[at] = '"';
  long_text.replace(3000, 2, "\xC3\xA9");
  json::Value many = json::Value::object();
  for (int i = 0; i < 300; ++i) {
    many[fmt::format("k{:03}", i)] = i % 7 == 0 ? json::Value(long_text.substr(0, 1000 + i))
                                                : json::Value(fmt::format("v\n{}", i));
  }
  cases.push_back(many);
  cases.push_back(json::Value::array({"x", long_text, 1.5, long_text + "\xFF", long_text}));
  cases.emplace_back(std::string(100'000, 'Q'));
  // Runs are looked at eight bytes at a time: each kind of byte that ends a run, at every offset
  // of the first words, next to the bytes just inside and outside those kinds.
  for (std::string_view odd : {std::string_view("\0", 1), std::string_view("\x1f"),
                               std::string_view("\""), std::string_view("\\"),
                               std::string_view("\xC3\xA9"), std::string_view("\xFF"),
                               std::string_view(" !#[]\x7f")}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(20, 'x');
      text.insert(at, odd);
      cases.emplace_back(text);
    }
  }
  for (const json::Value& v : cases) {
    const std::string want = json::to_compact(v);
    SCOPED_TRACE(want.substr(0, 200));
    std::string got;
    json::write_compact(v, [&got](std::string_view piece) { got.append(piece); });
    EXPECT_EQ(got, want);
  }
}

TEST(CompactWriter, HandsOverALargeStringWithoutCopyingIt) {
  const json::Value v{{"content", std::string(1 << 20, 'Q')}, {"name", "n"}};
  const std::string& content = v["content"].get_ref<const std::string&>();
  bool viewed = false;
  json::write_compact(v, [&](std::string_view piece) {
    if (piece.data() == content.data() && piece.size() == content.size()) viewed = true;
  });
  EXPECT_TRUE(viewed);
}

TEST(PrettyWriter, PiecesMatchTheValueTheyDescribe) {
  const json::Value same = json::Value::array({json::Value{{"a", 1},
                                                           {"b", json::Value::array()},
                                                           {"c", json::Value::object()},
                                                           {"d", {{"x", {1, "y"}}}},
                                                           {"e\"\n", true}},
                                               "s", -2, 0.5, false, nullptr});
  for (Form form : {Form::Text, Form::StringContent}) {
    std::string out;
    json::PrettyWriter w(out, form);
    w.begin_array();
    w.begin_object();
    w.key("a");
    w.number(std::uint64_t{1});
    w.key("b");
    w.begin_array();
    w.end_array();
    w.key("c");
    w.begin_object();
    w.end_object();
    w.key("d");
    w.value(json::Value{{"x", {1, "y"}}});
    w.key_text(json::member_key_text("e\"\n"));
    w.boolean(true);
    w.end_object();
    w.string("s");
    w.number(std::int64_t{-2});
    w.number(0.5);
    w.boolean(false);
    w.null();
    w.end_array();
    EXPECT_EQ(out, in_form(form, json::to_pretty(same)));
  }
}

// Keys short and long, plain and escaped, at depths on both sides of the widest indent the writer
// lays out in one piece, whether written as keys or as ready-made key texts.
TEST(PrettyWriter, KeysOfEveryLengthAtEveryDepth) {
  constexpr int kDepth = 36;
  for (Form form : {Form::Text, Form::StringContent}) {
    for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 200u}) {
      for (bool escaped : {false, true}) {
        std::string k(length, 'k');
        if (escaped) k.insert(k.size() / 2, "\"\n");
        SCOPED_TRACE(fmt::format("form {} length {} escaped {}", static_cast<int>(form), length,
                                 escaped));
        // Each object holds the next under `k` and its depth under `k2`, which follows `k`.
        json::Value v = 1;
        for (int d = 0; d < kDepth; ++d) v = json::Value{{k, v}, {k + "2", d}};
        const std::string want = in_form(form, json::to_pretty(v));

        std::string by_value;
        json::PrettyWriter(by_value, form).value(v);
        EXPECT_EQ(by_value, want);

        std::string by_pieces;
        json::PrettyWriter w(by_pieces, form);
        const std::string key_text = json::member_key_text(k);
        const std::string key2_text = json::member_key_text(k + "2");
        for (int d = kDepth - 1; d >= 0; --d) {
          w.begin_object();
          w.key_text(key_text);
        }
        w.number(std::uint64_t{1});
        for (int d = 0; d < kDepth; ++d) {
          w.key_text(key2_text);
          w.number(static_cast<std::uint64_t>(d));
          w.end_object();
        }
        EXPECT_EQ(by_pieces, want);
      }
    }
  }
}

TEST(RecordWriter, WritesTheBytesOfTheEncodedValue) {
  Mixed full;
  full.zeta = "z\xC3\xA9ta \x01";
  full.alpha = "a \xFF";
  full.tags = {"one", "", "t\"wo"};
  full.leaves = {Leaf{"l1", 3}, Leaf{"l2", std::nullopt}};
  full.first = Leaf{"f", 0};
  full.tone = Tone::VeryLoud;
  full.other_tone = Tone::Soft;
  full.score = -7.25e-12;
  full.delta = -42;
  full.total = std::numeric_limits<std::uint64_t>::max();
  full.flag = true;
  full.at = Instant{1'700'000'000, 0};
  full.id = Uuid{};
  full.extra = json::Value{{"nested", {{"k", json::Value::array()}, {"n", 1.5}}}, {"b", "\n"}};
  full.payload = json::Value::array({nullptr, json::Value::object()});
  full.fields = {{"x", 1}, {"\xC3\xA9", json::Value::array()}};
  full.skipped_when_empty = {"kept"};
  full.nullable = "n";
  full.hidden_when_x = "shown";

  Mixed empty;
  empty.hidden_when_x = "x";
  empty.score = std::nan("");

  for (Form form : {Form::Text, Form::StringContent}) {
    for (const Mixed* m : {&full, &empty}) {
      const std::string want = in_form(form, json::to_pretty(record::to_value(*m)));
      SCOPED_TRACE(want);
      std::string out;
      json::PrettyWriter w(out, form);
      record::write_pretty(w, *m);
      EXPECT_EQ(out, want);
    }
    // In a list, records are indented as items.
    const std::vector<Mixed> list = {full, empty};
    std::string out;
    json::PrettyWriter w(out, form);
    record::write_pretty(w, list);
    EXPECT_EQ(out, in_form(form, json::to_pretty(record::to_value(list))));
  }
}

}  // namespace
}  // namespace corvane
