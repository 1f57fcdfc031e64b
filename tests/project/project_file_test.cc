/*
 * Pins the text form of a project file in both directions, along with the JSON schema published
 * for it. A project built in memory is compared with its exact serialized text and read back,
 * while hand-written texts show which omissions are filled in and which inputs are refused with
 * which message. The nested status, field and counter records are also checked on their own
 * through the generic record and schema functions. Expected texts are compared literally, so a
 * change in key order, spacing or error wording fails here.
 */
#include "project/project_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "support/json.h"

namespace corvane {
namespace {

// Shared by demo() and the hand-written texts, so expected output can be formatted from it. demo()
// dereferences the parse result unchecked, so this has to stay a well-formed UUID.
constexpr std::string_view kId = "0190a4c8-7d3e-7c1f-8b2a-0123456789ab";

using testing::js;

// Leaves image, counters, statuses and custom fields at their defaults, so a test sets only what
// it is about. The schema version is 2, which differs from the 1 that reading fills in when the
// key is missing.
ProjectFile demo() {
  ProjectFile f;
  f.id = *Uuid::parse(kId);
  f.name = "Demo";
  f.created_at = *Instant::parse_rfc3339("2025-03-01T10:00:00Z");
  f.settings = nullptr;
  f.schema_version = 2;
  return f;
}

// An unset image and all-zero counters are left out of the text, whereas null settings and empty
// lists are written. The doubled braces are fmt escapes for single ones.
TEST(ProjectFile, NewProjectIsNineLinesWithoutFinalLineFeed) {
  EXPECT_EQ(demo().serialize(), fmt::format(R"({{
  "id": "{}",
  "name": "Demo",
  "created_at": "2025-03-01T10:00:00Z",
  "settings": null,
  "custom_fields": [],
  "statuses": [],
  "schema_version": 2
}})",
                                            kId));
}

// Top-level keys keep their declared order, but keys inside settings come out sorted: `b` is given
// before `a` and written after it. One nonzero counter is enough to write all four, and unset
// optional parts of a status are omitted.
TEST(ProjectFile, CountersImageAndRecordsInDeclaredOrder) {
  ProjectFile f = demo();
  f.counters.task = 3;
  f.image = "assets/project-image.png";
  f.statuses = {StatusDef{"todo"}, StatusDef{"review", "In review", std::nullopt, "rate_review"}};
  f.custom_fields = {CustomField{"estimate", "Estimate", CustomFieldKind::Number, {}, false}};
  f.settings = js(R"({"b": 1, "a": {"z": [], "y": {}}})");
  EXPECT_EQ(f.serialize(), fmt::format(R"({{
  "id": "{}",
  "name": "Demo",
  "created_at": "2025-03-01T10:00:00Z",
  "settings": {{
    "a": {{
      "y": {{}},
      "z": []
    }},
    "b": 1
  }},
  "custom_fields": [
    {{
      "id": "estimate",
      "label": "Estimate",
      "kind": "number",
      "options": [],
      "required": false
    }}
  ],
  "statuses": [
    {{
      "id": "todo"
    }},
    {{
      "id": "review",
      "label": "In review",
      "icon": "rate_review"
    }}
  ],
  "image": "assets/project-image.png",
  "counters": {{
    "task": 3,
    "epic": 0,
    "sprint": 0,
    "milestone": 0
  }},
  "schema_version": 2
}})",
                                       kId));
  auto back = ProjectFile::deserialize(f.serialize());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, f);
  // Unlike the serialized text, the value form sorts its top-level keys, so counters comes first.
  // The 60 characters end just inside the next key, created_at.
  EXPECT_EQ(json::to_compact(f.to_value()).substr(0, 60),
            R"({"counters":{"epic":0,"milestone":0,"sprint":0,"task":3},"cr)");
}

TEST(ProjectFile, ReadingFillsDefaultsAndKeepsWhatIsWritten) {
  // Has no surrounding braces, so that each text below can append its own fields. The +02:00
  // offset makes 10:00 read back as 08:00 UTC.
  const std::string base = fmt::format(R"("id": "{}", "name": "P", "created_at": "2025-03-01T10:00:00+02:00")", kId);
  // Covers an unknown key, which is accepted but not written back, a partial counters object,
  // whose other counts become 0, and a null image, which reads as absent.
  auto f = ProjectFile::deserialize("{" + base + R"(, "theme": "dark", "counters": {"task": 5}, "image": null})");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ(f->schema_version, 1u);
  EXPECT_EQ(f->counters, (Counters{5, 0, 0, 0}));
  EXPECT_FALSE(f->image.has_value());
  EXPECT_TRUE(f->settings.is_null());
  EXPECT_EQ(f->created_at.to_z(), "2025-03-01T08:00:00Z");
  const std::string text = f->serialize();
  EXPECT_NE(text.find("\"schema_version\": 1"), std::string::npos);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("image"), std::string::npos);

  // A version higher than the one demo() writes is neither refused nor lowered.
  auto v7 = ProjectFile::deserialize("{" + base + R"(, "schema_version": 7})");
  ASSERT_TRUE(v7.has_value());
  EXPECT_EQ(v7->schema_version, 7u);

  // An array is read by position, and the elements after the three required ones may be missing.
  auto arr = ProjectFile::deserialize(fmt::format(R"(["{}", "P", "2025-03-01T10:00:00.5Z"])", kId));
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(arr->created_at.to_z(), "2025-03-01T10:00:00.500Z");
}

TEST(ProjectFile, ReadingRefusals) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const std::string base = fmt::format(R"("id": "{}", "name": "P", "created_at": "2025-03-01T10:00:00Z")", kId);
  // Each text has one defect. 4294967296 is 2^32, one more than a u32 holds; null is refused for
  // counters and statuses although image accepts it; and a two-element array stops short of the
  // required created_at.
  const Case cases[] = {
      {"\xEF\xBB\xBF{" + base + "}", "expected value at line 1 column 1"},
      {"{" + base + R"(, "name": "Q"})", "duplicate field `name`"},
      {R"({"name": "P"})", "missing field `id`"},
      {fmt::format(R"({{"id": "{}", "name": "P"}})", kId), "missing field `created_at`"},
      {fmt::format(R"(["{}", "P"])", kId), "invalid length 2, expected struct ProjectFile with 9 elements"},
      {"{" + base + R"(, "schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(, "counters": null})", "invalid type: null, expected struct Counters"},
      {"{" + base + R"(, "statuses": null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(, "custom_fields": [{"id": "a", "label": "A", "kind": "Text"}]})",
       "unknown custom field kind: Text"},
      {"{" + base + R"(, "custom_fields": [{"id": "a", "label": "A", "kind": 1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id": 1, "name": "P", "created_at": "2025-03-01T10:00:00Z"})",
       "invalid type: integer `1`, expected a formatted UUID string"},
      {"{" + base + "} x", "trailing characters"},
      {"[]", "invalid length 0, expected struct ProjectFile with 9 elements"},
      {"\"p\"", "invalid type: string \"p\", expected struct ProjectFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ProjectFile::deserialize(c.text);
    // Must be an ASSERT, since error() below is meaningful only when reading failed.
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().to_string().starts_with(c.error_prefix)) << f.error().to_string();
  }
}

TEST(ProjectFile, StatusAndFieldRecords) {
  // The kind `string` is accepted on reading as another spelling of `text`, and is written back as
  // `text`.
  auto kind = record::from_value<CustomField>(js(R"({"id": "a", "label": "A", "kind": "string"})"));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->serialize(), R"({"id":"a","label":"A","kind":"text","options":[],"required":false})");

  auto review = record::from_value<StatusDef>(js(R"({"id": "review", "label": null})"));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(review->serialize(), R"({"id":"review"})");

  auto pair = record::from_value<StatusDef>(js(R"(["x", "X"])"));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, (StatusDef{"x", "X", std::nullopt, std::nullopt}));
  // A status has four fields, so a fifth element is refused, while the two-element array above
  // leaves the last two unset.
  auto five = record::from_value<StatusDef>(js(R"(["a", "b", "c", "d", "e"])"));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().to_string(), "invalid length 5, expected fewer elements in array");
  auto none = record::from_value<CustomField>(js(R"(["a", "A"])"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "invalid length 2, expected struct CustomField with 5 elements");
}

TEST(ProjectFile, Schemas) {
  const json::Value pf = schema::root_schema<ProjectFile>();
  // Only the keys whose absence is refused on reading are listed as required.
  EXPECT_EQ(json::to_compact(pf["required"]), R"(["id","name","created_at"])");
  const json::Value& p = pf["properties"];
  EXPECT_EQ(p["settings"], js(R"({"additionalProperties": true, "default": {}, "type": ["object", "null"]})"));
  EXPECT_EQ(p["custom_fields"]["default"], js("[]"));
  EXPECT_EQ(p["statuses"]["items"], js(R"({"$ref": "#/$defs/StatusDef"})"));
  // Image and counters may be left out of a file, yet their schemas carry no default.
  EXPECT_FALSE(p["image"].contains("default"));
  EXPECT_EQ(p["image"]["type"], js(R"(["string", "null"])"));
  EXPECT_EQ(p["counters"]["$ref"], "#/$defs/Counters");
  EXPECT_FALSE(p["counters"].contains("default"));
  EXPECT_EQ(p["schema_version"],
            js(R"({"default": 1, "description": "Schema version of the on-disk file. Missing in older files; load treats it as `1`.", "format": "uint32", "minimum": 0, "type": "integer"})"));
  // CustomFieldKind is reached only through CustomField, so this also shows that definitions of
  // nested types are gathered at the root.
  std::vector<std::string> defs;
  for (const auto& [k, _] : pf["$defs"].items()) defs.push_back(k);
  EXPECT_EQ(defs, (std::vector<std::string>{"Counters", "CustomField", "CustomFieldKind", "StatusDef"}));
  EXPECT_EQ(pf["$defs"]["CustomFieldKind"],
            js(R"({"type": "string", "enum": ["text", "number", "date", "select", "checkbox"]})"));
  EXPECT_EQ(pf["$defs"]["CustomField"]["properties"]["options"],
            js(R"({"default": [], "items": {"type": "string"}, "type": "array"})"));

  // As a root of its own, Counters requires nothing because each count defaults to 0, and it
  // refers to no other type that would need a definition.
  const json::Value counters = schema::root_schema<Counters>();
  EXPECT_FALSE(counters.contains("required"));
  EXPECT_FALSE(counters.contains("$defs"));
  EXPECT_EQ(counters["properties"]["task"],
            js(R"({"default": 0, "format": "uint64", "minimum": 0, "type": "integer"})"));

  const json::Value status = schema::root_schema<StatusDef>();
  EXPECT_EQ(json::to_compact(status["required"]), R"(["id"])");
  EXPECT_EQ(status["properties"]["color"]["description"],
            "Swatch/hex colour. `None` \u21d2 built-in token for the id.");
}

}  // namespace
}  // namespace corvane
