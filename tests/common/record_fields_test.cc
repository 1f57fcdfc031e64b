/*
 * Checks what can be derived from a record's one description: lists of its keys, the value of a
 * single field, and the view form, in which the record's own times are written differently from
 * the plain encoding. The plain encoding from to_value serves as the reference, and the streaming
 * writers must give the same bytes as building the tree and printing it. Plan and Step supply the
 * own and the nested times that the view tells apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/record_fields.h"
#include "common/record_view.h"

namespace corvane {
namespace {

struct Step {
  std::string text;
  std::optional<Instant> done_at;

  template <class V>
  static void describe(V& v) {
    v.record("Step");
    v.field("text", &Step::text);
    v.field("done_at", &Step::done_at, record::SkipIfNone{});
  }
};

// Declared out of key order, with times of its own and inside a nested record.
struct Plan {
  std::string title;
  // Optional but without a skip modifier, so an empty value is written as null, while an empty
  // note is left out.
  std::optional<Instant> updated_at;
  Instant created_at;
  std::optional<Date> due;
  std::vector<std::string> tags;
  std::vector<Step> steps;
  std::optional<std::string> note;
  std::uint32_t weight = 0;

  template <class V>
  static void describe(V& v) {
    v.record("Plan");
    v.field("title", &Plan::title);
    v.field("updated_at", &Plan::updated_at);
    v.field("created_at", &Plan::created_at);
    v.field("due", &Plan::due);
    v.field("tags", &Plan::tags);
    v.field("steps", &Plan::steps);
    v.field("note", &Plan::note, record::SkipIfNone{});
    v.field("weight", &Plan::weight);
  }
};

std::vector<std::string> texts(std::span<const std::string_view> keys) {
  return {keys.begin(), keys.end()};
}

TEST(RecordFields, ListsComeFromTheDescription) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(texts(record::field_keys<Plan>()),
            (Keys{"title", "updated_at", "created_at", "due", "tags", "steps", "note", "weight"}));
  // Times, dates and a list of strings count as text here; the list of records and the number do
  // not.
  EXPECT_EQ(texts(record::field_keys_where<Plan, record::TextValued>()),
            (Keys{"title", "updated_at", "created_at", "due", "tags", "note"}));
  EXPECT_EQ(texts(record::field_keys_where<Plan, record::OptionalValued>()),
            (Keys{"updated_at", "due", "note"}));
  EXPECT_TRUE(record::has_field<Plan>("steps"));
  // Names must match whole: "step" is only a prefix of a real key.
  EXPECT_FALSE(record::has_field<Plan>("step"));
}

Plan full_plan() {
  // 500'000'000 nanoseconds are half a second, which the encodings print as ".500".
  const Instant t = Instant::from_parts(Date{2025, 1, 2}, 3, 4, 5, 500'000'000);
  return Plan{"p", t, t, Date{2025, 2, 3}, {"a"}, {Step{"s", t}, Step{"u", std::nullopt}}, "n", 7};
}

TEST(RecordFields, AFieldValueIsItsEncoding) {
  const Plan p = full_plan();
  const json::Value encoded = record::to_value(p);
  for (std::string_view key : record::field_keys<Plan>()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(record::field_value(p, key), encoded[std::string(key)]);
  }
  // An unknown key gives no value at all, unlike a known field that the encoding skips.
  EXPECT_FALSE(record::field_value(p, "nope").has_value());
  // A value the encoding leaves out reads as null.
  EXPECT_EQ(record::field_value(Plan{}, "note"), json::Value(nullptr));
}

TEST(RecordView, OwnTimesTakeAnOffsetNestedTimesKeepTheirEncoding) {
  const json::Value v = record::view_value(full_plan());
  EXPECT_EQ(v["created_at"], "2025-01-02T03:04:05.500+00:00");
  EXPECT_EQ(v["updated_at"], "2025-01-02T03:04:05.500+00:00");
  // The nested time ends in "Z" as in the plain encoding; only the record's own times get
  // "+00:00".
  EXPECT_EQ(v["steps"][0]["done_at"], "2025-01-02T03:04:05.500Z");
  json::Value rest = v;
  json::Value encoded = record::to_value(full_plan());
  // With the two own times removed from both sides, nothing else may differ between view and
  // encoding.
  for (const char* key : {"created_at", "updated_at"}) {
    rest.erase(key);
    encoded.erase(key);
  }
  EXPECT_EQ(rest, encoded);
  EXPECT_TRUE(record::view_value(Plan{})["updated_at"].is_null());
  EXPECT_FALSE(record::view_value(Plan{}).contains("note"));
}

TEST(RecordView, WritersGiveTheBytesOfTheValue) {
  struct Case {
    const char* name;
    Plan plan;
    std::vector<std::string_view> left_out;
  };
  // "absent" names no field and must change nothing; leaving out all eight keys must still give a
  // well-formed empty object in both forms.
  const std::vector<Case> cases = {
      {"full", full_plan(), {}},
      {"empty", Plan{}, {}},
      {"left out", full_plan(), {"steps", "created_at", "absent"}},
      {"all left out", full_plan(), {"title", "updated_at", "created_at", "due", "tags", "steps",
                                     "note", "weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value want = record::view_value(c.plan);
    for (std::string_view key : c.left_out) want.erase(std::string(key));
    std::string pretty;
    json::PrettyWriter pw(pretty);
    record::write_view(pw, c.plan, c.left_out);
    EXPECT_EQ(pretty, json::to_pretty(want));
    std::string compact;
    json::CompactWriter cw(compact);
    record::write_view(cw, c.plan, c.left_out);
    EXPECT_EQ(compact, json::to_compact(want));
  }
}

TEST(RecordWriter, CompactFormGivesTheBytesOfTheEncoding) {
  // The empty plan exercises nulls, empty lists and the skipped note.
  for (const Plan& p : {full_plan(), Plan{}}) {
    std::string out;
    json::CompactWriter w(out);
    record::write_record(w, p);
    EXPECT_EQ(out, json::to_compact(record::to_value(p)));
  }
}

}  // namespace
}  // namespace corvane
