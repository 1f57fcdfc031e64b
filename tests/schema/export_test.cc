/*
 * Pins down the published schema contract: which operations exist, their side-effect class, the
 * OpenAPI document built from them and the form of the type schemas. Expected names are written
 * out by hand and compared with the registry, so adding or removing an operation needs a change
 * here too. Most tests read one shared contract, while the conflict test feeds
 * build_schema_contract small registries of its own. References are followed through the whole
 * document, because definitions move from the operation roots into shared components.
 */
#include "schema/export.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ops/registry.h"
#include "support/json.h"

namespace corvane::schema {
namespace {

using testing::js;

// Together with mutating_ops this is the hand-kept list of 60 names, 24 here and 36 there. An
// operation belongs in one of the two; a name in both would shrink their union and be expected as
// mutating.
const std::set<std::string>& read_only_ops() {
  static const std::set<std::string> names{
      "search", "task.read", "doc.read", "graph.read", "template.list", "theme.list", "theme.read",
      "plugin.list", "audit.list", "project.export", "comment.list", "sprint.list", "sprint.read",
      "milestone.list", "milestone.read", "epic.list", "epic.read", "epic.activity",
      "task.attachment.read", "task.activity", "task.list_by_epic", "task.list_by_sprint", "docs.tree",
      "explorer.tree"};
  return names;
}

const std::set<std::string>& mutating_ops() {
  static const std::set<std::string> names{
      "task.create", "task.update", "doc.update", "task.delete", "doc.delete", "project.update_fields",
      "project.update_statuses", "project.update_image", "template.instantiate_task",
      "template.instantiate_doc", "checklist.add", "checklist.update", "checklist.toggle",
      "checklist.delete", "comment.add", "comment.update", "comment.delete", "sprint.create",
      "sprint.update", "sprint.delete", "milestone.create", "milestone.update", "milestone.delete",
      "epic.create", "epic.update", "epic.delete", "task.attachment.add", "task.attachment.remove",
      "index.reconcile", "index.rebuild", "doc.create", "doc.move", "doc.duplicate", "folder.create",
      "folder.delete", "folder.move"};
  return names;
}

// Built on first use and then shared by the tests, so it is handed out as const. A test that wants
// to alter a schema takes a copy.
const SchemaContract& contract() {
  static const SchemaContract c = build_contract();
  return c;
}

TEST(FileText, IsPrettyJsonWithOneLineFeedAndMinimalEscapes) {
  json::Value v = json::Value::object();
  // Members go in as b, a, s, n and come out sorted, so the text does not depend on insertion
  // order. Empty containers stay on one line. Control characters below 0x20 are escaped, in short
  // form where JSON has one, while the slash, 0x7f and UTF-8 bytes pass through unchanged.
  v["b"] = json::Value::array();
  v["a"] = json::Value::object();
  v["s"] = std::string("q\" b\\ /\b\t\n\f\r\x01\x1f\x7f \xc3\xa9 \xe2\x86\x92");
  v["n"] = {1, true, nullptr};
  EXPECT_EQ(file_text(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"n\": [\n    1,\n    true,\n    null\n  ],\n"
            "  \"s\": \"q\\\" b\\\\ /\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9 \xe2\x86\x92\"\n"
            "}\n");
}

TEST(Contract, RegistryHoldsExactlyThePublishedOperations) {
  std::set<std::string> published = read_only_ops();
  published.insert(mutating_ops().begin(), mutating_ops().end());
  ASSERT_EQ(read_only_ops().size(), 24u);
  ASSERT_EQ(mutating_ops().size(), 36u);
  std::set<std::string> registered;
  for (std::string_view n : registry::build_registry().names()) registered.emplace(n);
  // Comparing whole sets catches both a published name nobody registers and a registered name
  // missing from the lists.
  EXPECT_EQ(registered, published);
}

TEST(Contract, EveryRegisteredOperationHasItsPublishedClass) {
  const auto reg = registry::build_registry();
  ASSERT_EQ(contract().operations.size(), reg.size());
  for (const auto& [name, entry] : contract().operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entry.name, name);
    const bool listed_ro = read_only_ops().contains(name);
    const bool listed_mut = mutating_ops().contains(name);
    ASSERT_TRUE(listed_ro || listed_mut) << "not a published operation";
    EXPECT_EQ(entry.side_effect_class, listed_mut ? "mutating" : "readonly");
    // The contract must carry the operation's own schemas unchanged, with their definitions still
    // inside. Only the copies embedded in the OpenAPI document are rewritten.
    EXPECT_EQ(entry.input, reg.get(name)->input_schema());
    EXPECT_EQ(entry.output, reg.get(name)->output_schema());
  }
}

TEST(Contract, OpenApiHasOnePostPerOperation) {
  const json::Value& doc = contract().openapi;
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Corvane Operations API");
  EXPECT_EQ(doc["info"]["version"], "0.5.0");
  // The four members are openapi, info, paths and components; a further one fails here.
  EXPECT_EQ(doc.size(), 4u);
  ASSERT_TRUE(doc.contains("components"));
  EXPECT_TRUE(doc["components"].contains("schemas"));
  EXPECT_EQ(doc["paths"].size(), contract().operations.size());

  // The path replaces the dot of the operation name with an underscore, while operationId keeps
  // the name as registered. That is how later checks get from a path back to its contract entry.
  const json::Value& create = doc["paths"]["/ops/task_create"]["post"];
  EXPECT_EQ(create["operationId"], "task.create");
  EXPECT_EQ(create["x-side-effect-class"], "mutating");
  EXPECT_EQ(create["requestBody"]["required"], true);
  EXPECT_EQ(create["requestBody"]["content"]["application/json"]["schema"]["title"],
            "TaskCreateInput");
  EXPECT_EQ(create["responses"].size(), 1u);
  EXPECT_EQ(create["responses"]["200"]["description"], "Operation result");
  EXPECT_EQ(doc["paths"]["/ops/search"]["post"]["x-side-effect-class"], "readonly");

  auto entry = operation_entry_to_json(contract().operations.at("search"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size(), 4u);
  EXPECT_EQ((*entry)["side_effect_class"], "readonly");
}

// Every "$ref" member in a JSON value, with where it stands.
void collect_refs(const json::Value& v, const std::string& where,
                  std::vector<std::pair<std::string, std::string>>& out) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (key == "$ref" && member.is_string()) out.emplace_back(where, member.get<std::string>());
      collect_refs(member, where + "/" + key, out);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      collect_refs(v[i], where + "/" + std::to_string(i), out);
    }
  }
}

TEST(Contract, OpenApiReferencesResolveAgainstTheDocument) {
  const json::Value& doc = contract().openapi;
  ASSERT_TRUE(doc.contains("components") && doc["components"].contains("schemas"));
  const json::Value& components = doc["components"]["schemas"];
  std::vector<std::pair<std::string, std::string>> refs;
  collect_refs(doc, "", refs);
  ASSERT_FALSE(refs.empty());
  std::set<std::string> used;
  for (const auto& [where, ref] : refs) {
    SCOPED_TRACE(where);
    const std::string prefix = "#/components/schemas/";
    // Has to hold before the prefix is cut off below, since the rest is taken as the component
    // name: #/components/schemas/TaskPriority gives TaskPriority.
    ASSERT_TRUE(ref.starts_with(prefix)) << ref;
    const std::string name = ref.substr(prefix.size());
    EXPECT_TRUE(components.contains(name)) << ref;
    used.insert(name);
  }

  // One component per definition any operation root carries, and nothing else.
  std::set<std::string> defined;
  for (const auto& [path, item] : doc["paths"].items()) {
    SCOPED_TRACE(path);
    const json::Value& post = item["post"];
    const OperationContract& entry =
        contract().operations.at(post["operationId"].get<std::string>());
    // Definitions are gathered from the operation's own roots, which keep their "$defs". A set is
    // used because several operations may carry the same definition.
    for (const json::Value* root : {&entry.input, &entry.output}) {
      if (root->contains("$defs")) {
        for (const auto& [def, _] : (*root)["$defs"].items()) defined.insert(def);
      }
    }
    for (const json::Value* embedded :
         {&post["requestBody"]["content"]["application/json"]["schema"],
          &post["responses"]["200"]["content"]["application/json"]["schema"]}) {
      // The embedded copy must have given up its "$defs", or the document would hold a definition
      // twice. It still names its schema dialect.
      EXPECT_FALSE(embedded->contains("$defs"));
      EXPECT_EQ((*embedded)["$schema"], "https://json-schema.org/draft/2020-12/schema");
    }
  }
  std::set<std::string> component_names;
  for (const auto& [name, _] : components.items()) component_names.insert(name);
  EXPECT_EQ(component_names, defined);
  // With both comparisons, a component nobody refers to fails just as a missing one does.
  EXPECT_EQ(used, defined);

  // A component is the definition as the operation roots carry it, its own references moved
  // along; the any-value definition is the empty object.
  json::Value priority = contract().types.at("TaskPriority");
  priority.erase("$schema");
  priority.erase("title");
  EXPECT_EQ(components.at("TaskPriority"), priority);
  EXPECT_EQ(components.at("CustomField").at("properties").at("kind"),
            js(R"({"$ref": "#/components/schemas/CustomFieldKind"})"));
  EXPECT_EQ(components.at("AnyValue"), json::Value::object());
  EXPECT_EQ(contract().operations.at("task.create").input.at("$defs").at("TaskPriority"), priority);
  EXPECT_EQ(doc["paths"]["/ops/task_create"]["post"]["requestBody"]["content"]["application/json"]
               ["schema"]["properties"]["priority"]["anyOf"][0],
            js(R"({"$ref": "#/components/schemas/TaskPriority"})"));
}

// An operation whose input root is given whole.
class FixedSchemaOp : public Operation {
 public:
  // Lets a test choose the "$defs" that an operation brings to the builder. The output schema is
  // left to the base class, and execute only fills the interface with a null result.
  FixedSchemaOp(std::string name, json::Value input)
      : name_(std::move(name)), input_(std::move(input)) {}
  std::string_view name() const override { return name_; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override { return input_; }
  Result<json::Value> execute(const OpContext&, json::Value, AuditSink&) const override {
    return json::Value();
  }

 private:
  std::string name_;
  json::Value input_;
};

TEST(ContractDeathTest, TwoDifferentDefinitionsOfOneNameStopTheBuild) {
  const json::Value first = js(R"({"$defs": {"Kind": {"enum": ["a"], "type": "string"}},
                                   "properties": {"k": {"$ref": "#/$defs/Kind"}}, "type": "object"})");
  // The same name Kind now allows "b" instead of "a". One component cannot stand for both.
  json::Value second = first;
  second["$defs"]["Kind"]["enum"] = {"b"};

  // Sharing a name is fine as long as the definitions are equal: two operations give one
  // component.
  OperationRegistry same;
  same.add(std::make_shared<const FixedSchemaOp>("one", first));
  same.add(std::make_shared<const FixedSchemaOp>("two", first));
  const SchemaContract shared = build_schema_contract(same);
  ASSERT_TRUE(shared.openapi.contains("components"));
  EXPECT_EQ(shared.openapi.at("components").at("schemas"),
            js(R"({"Kind": {"enum": ["a"], "type": "string"}})"));

  OperationRegistry differing;
  differing.add(std::make_shared<const FixedSchemaOp>("one", first));
  differing.add(std::make_shared<const FixedSchemaOp>("two", second));
  // The failure ends the process, so the check runs in a child process. The expected text is a
  // regular expression, hence the escaped parentheses, and it names both operations so that the
  // clash can be found.
  EXPECT_DEATH(build_schema_contract(differing),
               "two different schemas named `Kind` \\(in one and two\\)");
}

// The contract is written to files that are later compared byte for byte, so a build that varied
// from run to run would be reported as drift.
TEST(Contract, IsTheSameWhenBuiltTwice) {
  const SchemaContract again = build_contract();
  EXPECT_EQ(again.types, contract().types);
  EXPECT_EQ(again.openapi, contract().openapi);
}

TEST(Contract, TypeSchemasHaveTheirRootForm) {
  const auto& types = contract().types;
  EXPECT_EQ(types.size(), 45u);
  EXPECT_EQ(types.at("Counters")["properties"]["task"],
            js(R"({"default": 0, "format": "uint64", "minimum": 0, "type": "integer"})"));
  // A field with a default may be left out, so a type made up of such fields has no "required"
  // member at all, not an empty list.
  EXPECT_FALSE(types.at("Counters").contains("required"));
  EXPECT_FALSE(types.at("Counters").contains("$defs"));
  EXPECT_EQ(types.at("Counters")["title"], "Counters");
  EXPECT_EQ(types.at("Counters")["$schema"], "https://json-schema.org/draft/2020-12/schema");

  EXPECT_EQ(types.at("NotifyPermission"),
            js(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
                   "enum": ["granted", "denied", "prompt", "prompt_with_rationale"],
                   "title": "NotifyPermission", "type": "string"})"));
  const json::Value& send = types.at("NotifySendInput");
  // Being nullable and being optional are separate matters. Here body has a default of null and is
  // missing from "required", while reason in the result type below is nullable without a default.
  EXPECT_EQ(send["properties"]["body"], js(R"({"default": null, "type": ["string", "null"]})"));
  EXPECT_EQ(send["required"], js(R"(["category", "title"])"));
  EXPECT_EQ(send["$defs"]["NotificationCategory"]["enum"].size(), 8u);
  EXPECT_EQ(types.at("NotifySendResult")["properties"]["reason"], js(R"({"type": ["string", "null"]})"));

  EXPECT_FALSE(types.at("Comment").contains("description"));
  EXPECT_EQ(types.at("DocFile")["$defs"].size(), 6u);
  EXPECT_EQ(types.at("MilestoneMetadata")["required"], js(R"(["id", "name", "date", "extra"])"));
}

}  // namespace
}  // namespace corvane::schema
