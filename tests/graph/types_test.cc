/*
 * Pins the JSON face of the graph types: how nodes, edges and whole graphs are written, which
 * inputs decode into a GraphReadInput, the exact refusal texts, and the published schemas.
 * Decoding here just checks form. Limits such as the largest useful depth are applied later, when
 * a graph is built.
 */
#include "graph/types.h"

#include <gtest/gtest.h>

#include "common/schema.h"

namespace corvane::graph {
namespace {

// A text that does not parse is reported and replaced by a default value, since ASSERT cannot be
// used in a function that returns something. The caller's own comparison then runs on that value.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(GraphJson, KeysSortedAndAbsentOptionalsLeftOut) {
  const GraphNode bare{
      .id = "T-1", .kind = NodeKind::Task, .label = "One", .created_at = "2024-01-01T00:00:00Z"};
  // The output has "edges" before "nodes" although the Graph is initialised with nodes first,
  // because keys are sorted. Optional fields that are not set leave no key behind, not even a
  // null.
  EXPECT_EQ(
      json::to_compact(Graph{{bare}, {}}.serialize()),
      R"({"edges":[],"nodes":[{"created_at":"2024-01-01T00:00:00Z","id":"T-1","kind":"task","label":"One"}]})");

  const GraphNode full{.id = "epic:E-1",
                       .kind = NodeKind::Epic,
                       .label = "Launch",
                       .status = "active",
                       .priority = TaskPriority::Critical,
                       .color = "#f00",
                       .created_at = "c"};
  const GraphEdge edge{.id = "epic:E-1->T-1",
                       .source = "epic:E-1",
                       .target = "T-1",
                       .relation = Relation::EpicMember,
                       .created_at = "c"};
  EXPECT_EQ(json::to_compact(Graph{{full}, {edge}}.serialize()),
            R"({"edges":[{"created_at":"c","id":"epic:E-1->T-1","relation":"epic-member",)"
            R"("source":"epic:E-1","target":"T-1"}],"nodes":[{"color":"#f00","created_at":"c",)"
            R"("id":"epic:E-1","kind":"epic","label":"Launch","priority":"critical",)"
            R"("status":"active"}]})");
  // An empty graph still has both arrays, so a reader need not check whether the keys exist.
  EXPECT_EQ(json::to_compact(Graph{}.serialize()), R"({"edges":[],"nodes":[]})");
}

TEST(GraphReadInputDecode, AcceptedForms) {
  struct Case {
    std::string input;
    GraphReadInput want;
  };
  // A null counts as an absent field, and an unknown key such as "page" is ignored. A variant may
  // be a string or a map with one key and a null value. An array fills the fields by position in
  // the order focus_id, depth, kinds, relations, and may stop early. Repeated kinds and a depth of
  // 10 come through unchanged, since decoding neither merges nor caps.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"focus_id": null, "depth": null, "kinds": null, "relations": null})", {}},
      {R"({"focus_id": "T-1", "depth": 10, "page": 3})", {.focus_id = "T-1", .depth = 10}},
      {R"({"kinds": ["task", "task", {"epic": null}], "relations": []})",
       {.kinds = std::vector{NodeKind::Task, NodeKind::Task, NodeKind::Epic},
        .relations = std::vector<Relation>{}}},
      {R"({"relations": ["depends-on", "wikilink", "tag-member", "epic-member"]})",
       {.relations = std::vector{Relation::DependsOn, Relation::Wikilink, Relation::TagMember,
                                 Relation::EpicMember}}},
      {R"(["T-1", 0])", {.focus_id = "T-1", .depth = 0}},
      {R"([])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = record::from_text<GraphReadInput>(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GraphReadInputDecode, RefusedForms) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Names are matched exactly, so a capital, a plural or an underscore in place of the hyphen is
  // refused. 4294967296 is 2^32, one more than a u32 can hold. The array of five is refused for
  // its length, as there are four fields to fill.
  const std::vector<Case> cases = {
      {R"({"kinds": ["Task"]})",
       "unknown variant `Task`, expected one of `task`, `doc`, `tag`, `epic`"},
      {R"({"kinds": ["tasks"]})",
       "unknown variant `tasks`, expected one of `task`, `doc`, `tag`, `epic`"},
      {R"({"kinds": ["task", "milestone"]})",
       "unknown variant `milestone`, expected one of `task`, `doc`, `tag`, `epic`"},
      {R"({"relations": ["depends_on"]})",
       "unknown variant `depends_on`, expected one of `depends-on`, `wikilink`, `tag-member`, "
       "`epic-member`"},
      {R"({"kinds": [{"epic": 1}]})", "invalid type: integer `1`, expected unit variant"},
      {R"({"kinds": [{"epic": null, "doc": null}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"kinds": [3]})", "invalid type: integer `3`, expected string or map"},
      {R"({"kinds": "task"})", "invalid type: string \"task\", expected a sequence"},
      {R"({"depth": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"depth": -1})", "invalid value: integer `-1`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct GraphReadInput"},
      {R"([null, null, null, null, null])", "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Decodes from a parsed value, while the accepted forms go in as text, so both entry points
    // are exercised.
    auto got = record::from_value<GraphReadInput>(js(c.input));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(GraphSchemas, EnumerationsAndInput) {
  EXPECT_EQ(schema::root_schema<NodeKind>(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "NodeKind",
    "type": "string", "enum": ["task", "doc", "tag", "epic"]})"));
  EXPECT_EQ(schema::root_schema<Relation>(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Relation",
    "oneOf": [
      {"type": "string", "enum": ["depends-on", "wikilink", "tag-member"]},
      {"type": "string", "const": "epic-member",
       "description": "Epic membership. Direction is epic \u2192 task (source = epic, target = task)."}
    ]})"));
  // Each property admits null and defaults to it, matching the decoder, where null and absent mean
  // the same. The enumerations are referred to through "$defs", so a change to a variant shows up
  // here as well as in its own schema above.
  EXPECT_EQ(schema::root_schema<GraphReadInput>(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "GraphReadInput",
    "type": "object",
    "properties": {
      "focus_id": {"type": ["string", "null"], "default": null},
      "depth": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null},
      "kinds": {"type": ["array", "null"], "items": {"$ref": "#/$defs/NodeKind"}, "default": null},
      "relations": {"type": ["array", "null"], "items": {"$ref": "#/$defs/Relation"},
                    "default": null}
    },
    "$defs": {
      "NodeKind": {"type": "string", "enum": ["task", "doc", "tag", "epic"]},
      "Relation": {"oneOf": [
        {"type": "string", "enum": ["depends-on", "wikilink", "tag-member"]},
        {"type": "string", "const": "epic-member",
         "description": "Epic membership. Direction is epic \u2192 task (source = epic, target = task)."}
      ]}
    }})"));
}

}  // namespace
}  // namespace corvane::graph
