/*
 * Decodes task records from JSON values, encodes them back and prints their JSON Schemas,
 * comparing the text in each direction. Inputs are built as strings, parsed by js and handed to
 * record::from_value, which gives either a record or an error whose message is checked. Compact
 * output of record::to_value then pins which fields are written, and schema::root_schema pins
 * which are required. The tests share a fixed id but no changing state.
 */
#include "parser/task_records.h"

#include <gtest/gtest.h>
#include "support/json.h"

namespace corvane {
namespace {

constexpr std::string_view kUuid = "0190a4c8-7d3e-7c1f-8b2a-0123456789ab";

using testing::js;

// The argument lands directly after the id's value, so it must be empty or begin with a comma.
// Doubled braces are fmt's escape for literal ones.
std::string uuid_json(std::string_view rest) {
  return fmt::format(R"({{"id": "{}"{}}})", kUuid, rest);
}

TEST(TaskPriority, ReadsNamesAndSingleKeyObjects) {
  struct Case {
    std::string input;
    std::string error;  // empty: reads as critical
  };
  // A variant is read from a bare string or from an object whose single key is the name. Case must
  // match exactly, and an object with two keys is refused even when both are valid names.
  const Case cases[] = {
      {R"("critical")", ""},
      {R"({"critical": null})", ""},
      {R"("Critical")",
       "unknown variant `Critical`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"("urgent")", "unknown variant `urgent`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"low": null, "high": null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = record::from_value<TaskPriority>(js(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      EXPECT_EQ(*p, TaskPriority::Critical);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(record::to_value(TaskPriority::High), json::Value("high"));
}

TEST(TaskStatus, DefaultsToTodoAndOnlyDoneIsDone) {
  EXPECT_EQ(TaskStatus().str(), "todo");
  // The constructor accepts names outside a fixed set, such as in-progress. is_done compares by
  // exact case, so Done does not count.
  const TaskStatus done("done"), capitalised("Done"), other("in-progress");
  EXPECT_TRUE(done.is_done());
  EXPECT_FALSE(capitalised.is_done());
  EXPECT_FALSE(other.is_done());
}

TEST(ChecklistItem, DecodesAndEncodes) {
  auto item = record::from_value<ChecklistItem>(js(uuid_json(R"(, "text": "x", "note": 1)")));
  ASSERT_TRUE(item.has_value()) << item.error().to_string();
  EXPECT_FALSE(item->done);
  EXPECT_FALSE(item->completed_at.has_value());
  // The unknown key note is dropped and an unset completed_at is left out, while done is written
  // even at its default. Keys come out sorted.
  EXPECT_EQ(json::to_compact(record::to_value(*item)),
            fmt::format(R"({{"done":false,"id":"{}","text":"x"}})", kUuid));

  auto with_null = record::from_value<ChecklistItem>(js(uuid_json(R"(, "text": "x", "completed_at": null)")));
  ASSERT_TRUE(with_null.has_value());
  EXPECT_EQ(*with_null, *item);

  auto done = record::from_value<ChecklistItem>(
      js(uuid_json(R"(, "text": "x", "done": true, "completed_at": "2025-03-01T12:00:00.00025+01:00")")));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  // Times are converted to UTC, so 12:00 at +01:00 becomes 11:00Z, and the fraction .00025 is
  // padded to six digits as .000250.
  EXPECT_EQ(json::to_compact(record::to_value(*done)),
            fmt::format(R"({{"completed_at":"2025-03-01T11:00:00.000250Z","done":true,"id":"{}","text":"x"}})",
                        kUuid));

  // The array form is positional, id first and text second. The two trailing fields have defaults
  // and may be left off.
  auto arr = record::from_value<ChecklistItem>(js(fmt::format(R"(["{}", "x"])", kUuid)));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*arr, *item);
}

TEST(ChecklistItem, Refusals) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Missing fields are reported in order, id before text. An array that is too short is reported
  // by its length against the full count of 4, although two elements are enough to decode.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {uuid_json(""), "missing field `text`"},
      {R"({"id": 5, "text": "x"})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"id": "nope", "text": "x"})", "UUID parsing failed: "},
      {uuid_json(R"(, "text": "x", "done": "yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {fmt::format(R"(["{}"])", kUuid), "invalid length 1, expected struct ChecklistItem with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ChecklistItem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto item = record::from_value<ChecklistItem>(js(c.input));
    ASSERT_FALSE(item.has_value());
    // The UUID row gives just the fixed lead-in of its message, so the comparison covers the
    // start.
    EXPECT_TRUE(item.error().to_string().starts_with(c.error)) << item.error().to_string();
  }
}

TEST(Attachment, DecodesAndRefuses) {
  const std::string base = fmt::format(
      R"("id": "{}", "filename": "a.png", "rel_path": "attachments/T-001/x__a.png", "added_by": "ana", "added_at": "2025-01-02T03:04:05Z")",
      kUuid);
  auto a = record::from_value<Attachment>(js("{" + base + R"(, "size_bytes": 10})"));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_FALSE(a->content_type.has_value());
  EXPECT_EQ(json::to_compact(record::to_value(*a)),
            fmt::format(R"({{"added_at":"2025-01-02T03:04:05Z","added_by":"ana","filename":"a.png","id":"{}","rel_path":"attachments/T-001/x__a.png","size_bytes":10}})",
                        kUuid));

  struct Case {
    std::string rest;
    std::string error;
  };
  // The last row repeats added_at after the valid value in base. The later one wins when js parses
  // the object, so the bad date is what reaches the decoder. A negative size is a wrong value, a
  // fractional one a wrong type.
  const Case cases[] = {
      {"", "missing field `size_bytes`"},
      {R"(, "size_bytes": -1)", "invalid value: integer `-1`, expected u64"},
      {R"(, "size_bytes": 1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"(, "size_bytes": 1, "added_at": "yesterday")", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto bad = record::from_value<Attachment>(js("{" + base + c.rest + "}"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), c.error);
  }
  auto short_arr = record::from_value<Attachment>(js(fmt::format(R"(["{}", "a", "b", 1])", kUuid)));
  ASSERT_FALSE(short_arr.has_value());
  EXPECT_EQ(short_arr.error().to_string(), "invalid length 4, expected struct Attachment with 7 elements");
}

TEST(TaskRecords, SchemasListPropertiesRequiredAndDefs) {
  const json::Value task_file = schema::root_schema<TaskFile>();
  EXPECT_EQ(task_file["description"], "One task file: typed frontmatter plus opaque body bytes.");
  EXPECT_EQ(json::to_compact(task_file["required"]), R"(["metadata","body"])");
  std::vector<std::string> defs;
  for (const auto& [k, _] : task_file["$defs"].items()) defs.push_back(k);
  // Definitions are collected through nested types: TaskFile itself has just metadata and body,
  // yet the types used inside the metadata are listed here too.
  EXPECT_EQ(defs, (std::vector<std::string>{"Attachment", "ChecklistItem", "EntityId", "TaskMetadata",
                                            "TaskPriority", "TaskStatus"}));

  const json::Value meta = schema::root_schema<TaskMetadata>();
  EXPECT_EQ(json::to_compact(meta["required"]),
            R"(["id","title","status","priority","tags","assignees","depends_on","checklist","attachments","extra"])");
  const json::Value& p = meta["properties"];
  // A nullable plain type adds null to its type array, while a nullable named type needs anyOf,
  // because a reference has no type member to extend.
  EXPECT_EQ(p["story_points"], js(R"({"format": "uint32", "minimum": 0, "type": ["integer", "null"]})"));
  EXPECT_EQ(p["parent_id"], js(R"({"anyOf": [{"$ref": "#/$defs/EntityId"}, {"type": "null"}]})"));
  EXPECT_EQ(p["due"], js(R"({"format": "date", "type": ["string", "null"]})"));
  EXPECT_EQ(p["completed_at"], js(R"({"format": "date-time", "type": ["string", "null"]})"));
  EXPECT_EQ(p["checklist"], js(R"({"items": {"$ref": "#/$defs/ChecklistItem"}, "type": "array"})"));
  EXPECT_EQ(p["extra"], js(R"({"additionalProperties": true, "type": "object"})"));
  EXPECT_EQ(meta["$defs"]["TaskPriority"],
            js(R"({"type": "string", "enum": ["low", "medium", "high", "critical"]})"));
  EXPECT_TRUE(meta["$defs"]["TaskStatus"]["description"].get<std::string>().starts_with(
      "A task's status, stored as its stable kebab-case slug."));

  const json::Value item = schema::root_schema<ChecklistItem>();
  // The default is what keeps done out of required below.
  EXPECT_EQ(item["properties"]["done"], js(R"({"default": false, "type": "boolean"})"));
  EXPECT_EQ(item["properties"]["id"], js(R"({"format": "uuid", "type": "string"})"));
  EXPECT_EQ(json::to_compact(item["required"]), R"(["id","text"])");
  EXPECT_FALSE(item.contains("$defs"));

  const json::Value att = schema::root_schema<Attachment>();
  EXPECT_EQ(json::to_compact(att["required"]),
            R"(["id","filename","rel_path","size_bytes","added_by","added_at"])");
  EXPECT_EQ(att["properties"]["size_bytes"], js(R"({"format": "uint64", "minimum": 0, "type": "integer"})"));
}

TEST(TaskRecords, ExtraKeysKeepByteOrder) {
  TaskMetadata m;
  // Inserted as b, B, a and read back by byte value: B is 0x42, a is 0x61 and b is 0x62. An order
  // that ignored case would put a first.
  m.extra["b"] = 1;
  m.extra["B"] = 2;
  m.extra["a"] = 3;
  std::vector<std::string> keys;
  for (const auto& [k, _] : m.extra) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace corvane
