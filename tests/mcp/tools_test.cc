/*
 * Tests how operations and plugin tools are offered to a client as one list, and how a call by
 * name turns into a text result. Most cases go through a helper that runs the call against the
 * fixture's context and splits the reply into its text and its error flag; the listing, schema and
 * parameter tests call their functions directly. The fixture also holds the registry, the plugin
 * folder and the task storage, so within a test earlier calls leave state that later checks rely
 * on. Refusals are therefore checked twice where it matters: by the exact message, and by the
 * absence of any stored change.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/mcp_fixture.h"
#include "ops/registry.h"

namespace corvane::testing {
namespace {

namespace tools = mcp::tools;

// A valid manifest with the given tools (a JSON array text).
std::string manifest(std::string_view id, std::string_view tools_json) {
  // Doubled braces are literal braces to fmt, and the two texts go in unescaped. The id must
  // therefore need no JSON escaping, and the tools text must itself be valid JSON.
  return fmt::format(
      R"({{"id":"{}","name":"N","version":"1","manifest_version":1,"mcp_tools":{}}})", id,
      tools_json);
}

class ToolsTest : public McpFixture {
 protected:
  // The text and error flag of a tool call.
  std::pair<std::string, bool> call(std::string_view name, json::Value args) {
    // EXPECT rather than ASSERT is used on the reply because gtest's ASSERT macros return without
    // a value, which does not compile in a function that returns one.
    json::Value r = tools::call_tool(*ctx_, name, std::move(args));
    EXPECT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["type"], "text");
    return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>()};
  }

  // The parsed text of a successful call.
  json::Value ok_call(std::string_view name, json::Value args) {
    // A failed call does not stop the test: the text is put in the failure message, and text that
    // does not parse gives a null value.
    auto [text, is_error] = call(name, std::move(args));
    EXPECT_FALSE(is_error) << text;
    return json::parse(text).value_or(json::Value());
  }

  bool task_exists(std::string_view id) { return std::filesystem::exists(task_path(id)); }
};

// Plugins are added as beta, then alpha, but alpha is listed first. Within one plugin the manifest
// order stays, so a2 comes before a1. The disabled plugin and the one with an incomplete manifest
// add nothing and do not disturb the others.
TEST_F(ToolsTest, ListIsTheRegistryThenEnabledPluginTools) {
  add_plugin("beta", manifest("beta", R"([{"name":"b1","description":"B one"}])"));
  add_plugin("alpha", manifest("alpha", R"([{"name":"a2","description":"A two"},)"
                                        R"({"name":"a1","description":"A one"}])"));
  add_plugin("off", manifest("off", R"([{"name":"x","description":"X"}])"), true);
  add_plugin("broken", R"({"id":"broken"})");
  const json::Value list = tools::list_tools(registry_)["tools"];
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t["name"].get<std::string>());
  std::vector<std::string> want;
  // The expected names start from the registry itself, so a new operation needs no edit here,
  // while a change of order between the two still fails.
  for (std::string_view n : registry_.names()) want.emplace_back(n);
  want.insert(want.end(), {"alpha:a2", "alpha:a1", "beta:b1"});
  EXPECT_EQ(names, want);
  EXPECT_EQ(list.back()["description"], "(via plugin: beta) B one");
  // The b1 tool declares no input schema, and is listed with the plain object schema instead.
  EXPECT_EQ(list.back()["inputSchema"], json::Value({{"type", "object"}}));

  // Enabling a plugin again shows its tools at the next listing.
  std::filesystem::remove(plugins_ / "off/.disabled");
  // Its position at the end follows from the order by plugin: off sorts after beta.
  EXPECT_EQ(tools::list_tools(registry_)["tools"].back()["name"], "off:x");
}

TEST_F(ToolsTest, OperationDescriptors) {
  const json::Value list = tools::list_tools(registry_)["tools"];
  // An unknown name records a failure and yields null, so the comparison that follows fails too.
  auto find = [&](std::string_view name) {
    for (const auto& t : list) {
      if (t["name"] == name) return t;
    }
    ADD_FAILURE() << name;
    return json::Value();
  };
  EXPECT_EQ(find("task.read")["description"], "Corvane operation `task.read` (read-only).");
  const std::string create = find("task.create")["description"].get<std::string>();
  EXPECT_EQ(create,
            "Corvane operation `task.create` (MUTATING). Pass `preview: true` to render a diff "
            "without writing. Pass `idempotency_key: <stable-string>` to dedupe retries.");
  // The two sentences starting with Pass take 54 and 58 characters, 113 with the space between
  // them. A size of 114 leaves room for one more space.
  EXPECT_EQ(tools::kMutatingHint.size(), 114u);
  EXPECT_EQ(find("task.create")["inputSchema"]["properties"]["title"]["type"], "string");
}

// Strict clients refuse a list in which any property schema is not an object.
TEST_F(ToolsTest, EveryPropertySchemaIsAnObject) {
  // A std::function is needed because the lambda calls itself by name. It carries the tool name
  // down unchanged, so a failure deep in a schema still tells which tool it belongs to.
  std::function<void(const json::Value&, const std::string&)> check =
      [&](const json::Value& v, const std::string& where) {
        if (v.is_array()) {
          for (const auto& item : v) check(item, where);
          return;
        }
        if (!v.is_object()) return;
        for (const auto& [key, value] : v.items()) {
          if (key == "properties" && value.is_object()) {
            for (const auto& [prop, schema] : value.items()) {
              EXPECT_TRUE(schema.is_object()) << where << " property " << prop << ": " << schema;
            }
          }
          // Descends into every value, the properties object included, so schemas nested inside a
          // property or an array are checked as well.
          check(value, where);
        }
      };
  // The whole result is kept in a named value because the loop below refers into it; before C++23
  // a temporary would be gone by the first pass.
  const json::Value list = tools::list_tools(registry_);
  for (const auto& t : list["tools"]) {
    EXPECT_TRUE(t["inputSchema"].is_object()) << t["name"];
    check(t["inputSchema"], t["name"].get<std::string>());
  }
}

// A declared schema is either kept whole or replaced whole by the plain object schema, never
// repaired. For example, one property given as true discards the entire declaration, while a
// schema with a title and no properties is kept as it is.
TEST_F(ToolsTest, PluginInputSchemaIsKeptOnlyWhenStrictClientsAcceptIt) {
  const json::Value plain = {{"type", "object"}};
  const json::Value good = {{"type", "object"},
                            {"properties", {{"q", {{"type", "string"}}}}},
                            {"required", {"q"}}};
  struct Case {
    std::string name;
    // Empty means that the manifest declares no schema, which differs from a declared value of the
    // wrong kind.
    std::optional<json::Value> declared;
    json::Value want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, plain},
      {"good", good, good},
      {"no properties", json::Value{{"type", "object"}, {"title", "T"}},
       json::Value{{"type", "object"}, {"title", "T"}}},
      {"text", json::Value("schema"), plain},
      {"array", json::Value::array({1}), plain},
      {"no type", json::Value{{"properties", json::Value::object()}}, plain},
      {"type array", json::Value{{"type", "array"}}, plain},
      {"property true", json::Value{{"type", "object"}, {"properties", {{"q", true}}}}, plain},
      {"properties array", json::Value{{"type", "object"}, {"properties", json::Value::array()}}, plain},
      {"required not strings", json::Value{{"type", "object"}, {"required", {1}}}, plain},
      {"required text", json::Value{{"type", "object"}, {"required", "q"}}, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::plugin_input_schema(c.declared), c.want);
  }
}

TEST_F(ToolsTest, CallParams) {
  auto absent = tools::parse_call_params({{"name", "task.list"}});
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->arguments, json::Value::object());
  auto null = tools::parse_call_params({{"name", "task.list"}, {"arguments", nullptr}});
  ASSERT_TRUE(null.has_value());
  // An explicit null is passed on and not turned into an empty object, unlike missing arguments.
  // The operation then refuses it when it reads its input.
  EXPECT_TRUE(null->arguments.is_null());
  // A name of the wrong type, such as the number 1, gets the same message as a missing one.
  for (const json::Value& bad : {json::Value(), json::Value::array({"x"}), json::Value{{"name", 1}}}) {
    auto r = tools::parse_call_params(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid params: missing `name`");
  }
}

TEST_F(ToolsTest, PreviewOptionRunsNothing) {
  auto r = ok_call("task.create", {{"title", "x"}, {"preview", true}});
  EXPECT_EQ(r["kind"], "preview");
  EXPECT_FALSE(task_exists("T-001"));
  // A read-only operation previews as an empty change list, or fails as the read would.
  auto [missing, refused] = call("task.read", {{"id", "T-001"}, {"preview", true}});
  EXPECT_TRUE(refused);
  // The task does not exist yet, so the preview must give the same error text as the plain read.
  EXPECT_EQ(missing, call("task.read", {{"id", "T-001"}}).first);
  auto [no_input, no_input_refused] = call("task.read", {{"preview", true}});
  EXPECT_TRUE(no_input_refused) << no_input;
  // This time the create is real. It gets T-001, which shows that the earlier preview used up no
  // number.
  ok_call("task.create", {{"title", "x"}});
  auto read = ok_call("task.read", {{"id", "T-001"}, {"preview", true}});
  EXPECT_EQ(read, json::Value({{"kind", "preview"}, {"changes", json::Value::array()}}));
}

// A caller that asked for a dry run in the wrong type must not get a write.
TEST_F(ToolsTest, OptionsOfAnotherTypeAreRefusedAndRunNothing) {
  struct Case {
    std::string tool;
    json::Value args;
    std::string want;
  };
  auto preview = [](std::string_view type) {
    return fmt::format("invalid type for `preview`: {}, expected a boolean", type);
  };
  auto key = [](std::string_view type) {
    return fmt::format("invalid type for `idempotency_key`: {}, expected a string", type);
  };
  // The type is checked, not the meaning: the text "true" and the number 1 are refused, and so is
  // null, which does not count as absent. A valid preview does not excuse a bad key, and read-only
  // operations get the same check.
  const Case cases[] = {
      {"task.create", {{"title", "x"}, {"preview", "true"}}, preview("string")},
      {"task.create", {{"title", "x"}, {"preview", 1}}, preview("number")},
      {"task.create", {{"title", "x"}, {"preview", nullptr}}, preview("null")},
      {"task.create", {{"title", "x"}, {"preview", {{"on", true}}}}, preview("object")},
      {"task.create", {{"title", "x"}, {"idempotency_key", 42}}, key("number")},
      {"task.create", {{"title", "x"}, {"idempotency_key", {"k"}}}, key("array")},
      {"task.create",
       {{"title", "x"}, {"preview", true}, {"idempotency_key", false}},
       key("boolean")},
      {"task.read", {{"id", "T-001"}, {"preview", "false"}}, preview("string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_compact(c.args));
    auto [text, is_error] = call(c.tool, c.args);
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, c.want);
  }
  // The same refusal through a whole request, as a client sees it.
  const json::Value reply =
      result("tools/call",
             {{"name", "task.create"}, {"arguments", {{"title", "x"}, {"preview", "true"}}}});
  EXPECT_EQ(reply["isError"], true);
  EXPECT_EQ(reply["content"][0]["text"], preview("string"));

  // Checked once after all the cases, since they share one context: a write by any of them would
  // show here as a file, an entry or a counter above zero.
  EXPECT_FALSE(task_exists("T-001"));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(task_counter(), 0u);
}

TEST_F(ToolsTest, IdempotencyKey) {
  auto first = ok_call("task.create", {{"title", "x"}, {"idempotency_key", "k1"}});
  auto again = ok_call("task.create", {{"title", "x"}, {"idempotency_key", "k1"}});
  EXPECT_EQ(first, again);
  // Equal replies alone could hide a second write, so the next number must also be unused.
  EXPECT_FALSE(task_exists("T-002"));
  // The key is bound to the operation that first used it. Reusing k1 for an update is an error and
  // does not return the stored create result.
  auto [text, is_error] = call("task.update", {{"id", "T-001"}, {"title", "y"}, {"idempotency_key", "k1"}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text,
            "operation `task.update` failed: {\"code\":\"INTERNAL\",\"context\":{},\"message\":"
            "\"internal error: idempotency key collision: stored op `task.create`, requested "
            "`task.update`\"}");
}

TEST_F(ToolsTest, ReadResultText) {
  ok_call("task.create", {{"title", "x"}});
  auto [text, is_error] = call("task.read", {{"id", "T-001"}});
  EXPECT_FALSE(is_error);
  // Compares raw text rather than parsed JSON, since the two-space indent and the missing final
  // newline are what is being fixed.
  EXPECT_TRUE(starts_with(text, "{\n  \"kind\": \"read\",\n  \"output\": {"));
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(ToolsTest, FailuresAreToolResults) {
  add_plugin("on", manifest("on", R"([{"name":"t","description":"T"}])"));
  add_plugin("off", manifest("off", R"([{"name":"t","description":"T"}])"), true);
  struct Case {
    std::string tool;
    json::Value args;
    std::string want;
  };
  // A colon in the name selects the plugin path, and its absence the registry. Too many parts, an
  // empty plugin id and an undeclared tool share one message, while a disabled plugin is named as
  // such. A listed tool of an enabled plugin still ends in an error, because nothing runs it.
  const Case cases[] = {
      {"tasks.read", json::Value::object(), "unknown tool: tasks.read"},
      {"task.read", nullptr,
       "operation `task.read` failed: {\"code\":\"SERDE\",\"context\":{},\"message\":"
       "\"serialization error: invalid type: null, expected struct TaskReadInput\"}"},
      {"a:b:c", json::Value::object(), "unknown plugin tool: a:b:c"},
      {":t", json::Value::object(), "unknown plugin tool: :t"},
      {"on:nope", json::Value::object(), "unknown plugin tool: on:nope"},
      {"on:t", {{"q", 1}}, "plugin runner not active in v1 (plugin on, tool t)"},
      {"off:t", json::Value::object(), "plugin disabled: off (re-enable in Settings \u2192 Plugins)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto [text, is_error] = call(c.tool, c.args);
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace corvane::testing
