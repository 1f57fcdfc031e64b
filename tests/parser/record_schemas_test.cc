/*
 * Checks the JSON Schemas built for the stored record types: which properties are required, which
 * shared definitions come along, and what form optional, date and open-map fields take. Each
 * schema is probed at chosen keys rather than compared whole, so a change elsewhere in it does not
 * show here.
 */
#include <gtest/gtest.h>

#include "parser/doc_file.h"
#include "parser/planning_file.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;

// A schema without `$defs` gives an empty list. Names come in the order items() walks them, which
// the expected lists must match.
std::vector<std::string> def_names(const json::Value& root) {
  std::vector<std::string> out;
  if (!root.contains("$defs")) return out;
  for (const auto& [k, _] : root["$defs"].items()) out.push_back(k);
  return out;
}

// The required list is compared as compact text, so its order counts too. Definitions include
// indirect ones: DocFile refers to TaskMetadata, which brings in the other five.
TEST(StoreRecordSchemas, RequiredListsAndDefinitions) {
  struct Case {
    std::string name;
    json::Value root;
    std::string required;
    std::vector<std::string> defs;
  };
  const Case cases[] = {
      {"EpicFile", schema::root_schema<EpicFile>(), R"(["metadata","body"])", {"EntityId", "EpicMetadata"}},
      {"EpicMetadata", schema::root_schema<EpicMetadata>(), R"(["id","name","extra"])", {"EntityId"}},
      {"SprintMetadata", schema::root_schema<SprintMetadata>(),
       R"(["id","name","start_date","end_date","extra"])", {"EntityId"}},
      {"MilestoneMetadata", schema::root_schema<MilestoneMetadata>(), R"(["id","name","date","extra"])",
       {"EntityId"}},
      {"MilestoneFile", schema::root_schema<MilestoneFile>(), R"(["metadata","body"])",
       {"EntityId", "MilestoneMetadata"}},
      {"DocFile", schema::root_schema<DocFile>(), R"(["body"])",
       {"Attachment", "ChecklistItem", "EntityId", "TaskMetadata", "TaskPriority", "TaskStatus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.root["title"], c.name);
    EXPECT_EQ(json::to_compact(c.root["required"]), c.required);
    EXPECT_EQ(def_names(c.root), c.defs);
  }
}

TEST(StoreRecordSchemas, PropertyForms) {
  const json::Value ms = schema::root_schema<MilestoneMetadata>();
  EXPECT_EQ(ms["properties"]["parent_id"],
            js(R"({"anyOf": [{"$ref": "#/$defs/EntityId"}, {"type": "null"}],
                   "description": "Optional epic/task this milestone hangs under on a Gantt trail."})"));
  EXPECT_EQ(ms["properties"]["date"]["format"], "date");
  EXPECT_EQ(ms["properties"]["extra"], js(R"({"additionalProperties": true, "type": "object"})"));
  EXPECT_TRUE(ms["description"].get<std::string>().starts_with(
      "Typed milestone frontmatter. Unknown keys collect into [`MilestoneMetadata::extra`]."));

  const json::Value doc = schema::root_schema<DocFile>();
  EXPECT_EQ(doc["properties"]["metadata"],
            js(R"({"anyOf": [{"$ref": "#/$defs/TaskMetadata"}, {"type": "null"}]})"));
  // An optional plain string becomes a pair of types, whereas an optional record, as just above,
  // needs `anyOf` with null.
  EXPECT_EQ(doc["properties"]["title"], js(R"({"type": ["string", "null"]})"));
  EXPECT_EQ(doc["description"], "One doc file: optional typed frontmatter plus opaque body bytes.");
}

}  // namespace
}  // namespace corvane
