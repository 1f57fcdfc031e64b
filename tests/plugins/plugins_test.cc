/*
 * Checks plugin manifests at three levels: rules applied to a manifest built in code, JSON reading
 * and writing with its schema, and discovery of plugin folders on disk. Validation reports the
 * first broken rule with the plugin id in front, so each table row expects one message. The
 * Discovery fixture points CORVANE_PLUGINS_DIR at a temporary folder, and discover_plugins reads
 * the variable when called, so a test can redirect it midway. A bad folder is listed with its
 * error and does not hide the others.
 */
#include "plugins/plugins.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <stdlib.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

// One read-only and one mutating operation, as the registry lists them.
std::vector<plugins::KnownOperation> test_operations() {
  return {{"search", false}, {"task.create", true}};
}

// The starting point that passes validation; each case changes a fresh copy. manifest_version
// stays at its default, which the plain case shows to be accepted.
PluginManifest base() {
  PluginManifest m;
  m.id = "notes";
  m.name = "Notes";
  m.version = "1.0";
  return m;
}

TEST(PluginValidation, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(PluginManifest&)> change;
    std::string error;  // empty: valid
  };
  const std::string n120(120, 'n');
  std::string accented;
  // Each step adds one two-byte character, giving 240 bytes but 120 characters. The name must
  // pass, which shows that the limit counts characters.
  for (int i = 0; i < 120; ++i) accented += "\xC3\xA9";
  // The version case also empties the name, so it fixes the order of two rules: the version is
  // reported first. The C1 case holds U+0085 as two bytes, which a test for bytes below 0x20 would
  // miss. Repeated read-only permissions are allowed, repeated tool ids are not.
  const Case cases[] = {
      {"plain", [](PluginManifest&) {}, ""},
      {"version 2 first", [](PluginManifest& m) { m.manifest_version = 2; m.name = ""; },
       "plugin notes: manifest parse failed: manifest_version must be 1 for v1, got 2"},
      {"dot id", [](PluginManifest& m) { m.id = ".x"; },
       "plugin .x: manifest parse failed: id must start with an ASCII letter or digit"},
      {"bad id char", [](PluginManifest& m) { m.id = "a:b"; },
       "plugin a:b: manifest parse failed: id may contain only ASCII letters, digits, '-', '_' and '.'"},
      {"empty id", [](PluginManifest& m) { m.id = ""; }, "plugin : manifest parse failed: id must be non-empty"},
      {"name 120", [&](PluginManifest& m) { m.name = accented; }, ""},
      {"name 121", [&](PluginManifest& m) { m.name = n120 + "x"; },
       "plugin notes: manifest parse failed: name must be at most 120 characters"},
      {"tab in description", [](PluginManifest& m) { m.description = "a\tb"; },
       "plugin notes: manifest parse failed: description may not contain control characters"},
      {"C1 control", [](PluginManifest& m) { m.description = "a\xC2\x85"; },
       "plugin notes: manifest parse failed: description may not contain control characters"},
      {"empty author", [](PluginManifest& m) { m.author = ""; },
       "plugin notes: manifest parse failed: author must be non-empty"},
      {"too many", [](PluginManifest& m) { m.permissions.assign(65, "search"); },
       "plugin notes: manifest parse failed: manifest may declare at most 64 permissions, tools, or panels"},
      {"read-only twice", [](PluginManifest& m) { m.permissions = {"search", "search"}; }, ""},
      {"mutating", [](PluginManifest& m) { m.permissions = {"task.create"}; },
       "plugin notes: op `task.create` is mutating and not allowed in v1"},
      {"unknown", [](PluginManifest& m) { m.permissions = {"Search"}; },
       "plugin notes: requested unknown op `Search`"},
      {"tool twice", [](PluginManifest& m) { m.mcp_tools = {{"t", "d", {}}, {"t", "e", {}}}; },
       "plugin notes: panel/tool id `t` collides with a reserved name"},
      {"big schema", [](PluginManifest& m) {
         // The limit applies to the encoded JSON: 32767 characters plus two quotes make 32769
         // bytes, one over 32768.
         m.mcp_tools = {{"t", "d", json::Value(std::string(32767, 'x'))}};
       }, "plugin notes: manifest parse failed: mcp_tools[].input_schema must be at most 32768 bytes"},
      {"schema at limit", [](PluginManifest& m) {
         // With its two quotes this is exactly 32768 bytes, so the limit is inclusive.
         m.mcp_tools = {{"t", "d", json::Value(std::string(32766, 'x'))}};
       }, ""},
      {"reserved panel", [](PluginManifest& m) { m.panels = {{"plugins", "P", PanelLocation::Sidebar}}; },
       "plugin notes: panel/tool id `plugins` collides with a reserved name"},
      {"capital panel", [](PluginManifest& m) { m.panels = {{"Plugins", "P", PanelLocation::Sidebar}}; }, ""},
      {"panel twice", [](PluginManifest& m) {
         // Panel ids must be unique even when the locations differ; a repeat gets the same message
         // as a reserved name.
         m.panels = {{"a", "A", PanelLocation::Sidebar}, {"a", "B", PanelLocation::Settings}};
       }, "plugin notes: panel/tool id `a` collides with a reserved name"},
      {"panel and tool share", [](PluginManifest& m) {
         // Panels and tools are checked for repeats separately, so one id may appear in both
         // lists.
         m.panels = {{"a", "A", PanelLocation::Sidebar}};
         m.mcp_tools = {{"a", "d", {}}};
       }, ""},
  };
  const std::vector<plugins::KnownOperation> operations = test_operations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginManifest m = base();
    c.change(m);
    auto r = plugins::validate_manifest(m, operations);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(PluginValidation, EntryRule) {
  struct Case {
    std::string entry;
    std::string error;
  };
  // An empty or dot component is accepted in the middle of a path but a leading dot is refused.
  // Two leading slashes get a different message from one, the backslash is refused as a character,
  // and the extension must be lower case.
  const Case cases[] = {
      {"plugin.wasm", ""},
      {"dist/plugin.wasm", ""},
      {"dist//plugin.wasm", ""},
      {"dist/./plugin.wasm", ""},
      {"./plugin.wasm", "entry may not contain '.', '..', root, or prefix components"},
      {"../plugin.wasm", "entry may not contain '.', '..', root, or prefix components"},
      {"/plugin.wasm", "entry may not contain '.', '..', root, or prefix components"},
      {"//server/plugin.wasm", "entry must be relative"},
      {"dist\\plugin.wasm", "entry may contain only ASCII letters, digits, '-', '_', '.', and '/'"},
      {"plugin.WASM", "entry must point to a .wasm file"},
      {"plugin", "entry must point to a .wasm file"},
      {"-dist/plugin.wasm", "entry component must start with an ASCII letter or digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = plugins::check_entry("p", c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "plugin p: manifest parse failed: " + c.error);
    }
  }
}

TEST(PluginManifestJson, ReadingAndWriting) {
  // Several spellings are accepted on reading: a null author equals an absent one, the unknown key
  // x is skipped, and location may be an object with a single key. Writing uses one form, without
  // author and with location as a plain string.
  auto m = record::from_text<PluginManifest>(
      R"({"id":"notes","name":"N","version":"1","author":null,"manifest_version":1,"x":1,
          "panels":[{"id":"p","label":"L","location":{"sidebar":null}}]})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_FALSE(m->author.has_value());
  EXPECT_EQ(m->panels[0].location, PanelLocation::Sidebar);
  EXPECT_EQ(json::to_compact(record::to_value(*m)),
            R"({"id":"notes","manifest_version":1,"mcp_tools":[],"name":"N","panels":[{"id":"p","label":"L","location":"sidebar"}],"permissions":[],"version":"1"})");

  struct Case {
    std::string text;
    std::string error;
  };
  // For a missing field the column is that of the closing brace, counted from 1: the first text is
  // 35 characters long, hence column 35. A null list is refused, although a missing one reads as
  // empty.
  const Case cases[] = {
      {R"({"id":"a","name":"N","version":"1"})", "missing field `manifest_version` at line 1 column 35"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 18"},
      {R"(["a","N","1",null,null,null,[],[],[]])",
       "invalid length 9, expected struct PluginManifest with 10 elements at line 1 column 37"},
      {R"({"id":"a","name":"N","version":"1","manifest_version":1,"panels":[{"id":"p","label":"L","location":"top"}]})",
       "unknown variant `top`, expected `settings` or `sidebar`"},
      {R"({"id":"a","name":"N","version":"1","manifest_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"N","version":"1","manifest_version":1,"permissions":null})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = record::from_text<PluginManifest>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  auto tool = record::from_text<McpToolContribution>(R"(["t","d"])");
  ASSERT_TRUE(tool.has_value());
}

TEST(PluginManifestJson, Schema) {
  const json::Value s = schema::root_schema<PluginManifest>();
  EXPECT_EQ(json::to_compact(s["required"]), R"(["id","name","version","manifest_version"])");
  EXPECT_FALSE(s.contains("description"));
  std::vector<std::string> defs;
  for (const auto& [k, v] : s["$defs"].items()) {
    defs.push_back(k);
    EXPECT_FALSE(v.contains("title"));
  }
  EXPECT_EQ(defs, (std::vector<std::string>{"McpToolContribution", "PanelDescriptor", "PanelLocation"}));
  EXPECT_EQ(s["$defs"]["McpToolContribution"]["properties"]["input_schema"],
            json::Value({{"description", "Optional JSON Schema for the tool's input. Skipped for v1 stub\n"
                                         "runner \u2014 recorded for future activation."}}));
  // The empty-array default is why permissions is not among the required fields.
  EXPECT_EQ(s["properties"]["permissions"]["default"], json::Value::array());
  EXPECT_EQ(s["properties"]["manifest_version"]["format"], "uint32");
}

class Discovery : public ::testing::Test {
 protected:
  std::string manifest(std::string_view id) {
    return fmt::format(R"({{"id":"{}","name":"N","version":"1","manifest_version":1,"permissions":["search"]}})", id);
  }
  // Must be declared before env_, whose initialiser reads its path. Members are built in
  // declaration order and destroyed in reverse, so env_ also goes before the folder does.
  TempDir dir_;
  testing::ScopedEnv env_{"CORVANE_PLUGINS_DIR", dir_.path().string()};
};

TEST_F(Discovery, ListsValidAndInvalidFoldersSortedById) {
  dir_.write("zeta/plugin.json", manifest("zeta"));
  dir_.write("alpha/plugin.json", manifest("alpha"));
  // The presence of this file turns the plugin off; its manifest is still read and reported as
  // valid.
  dir_.write("alpha/.disabled", "");
  dir_.write("Notes/plugin.json", manifest("notes"));
  dir_.write("empty/readme.txt", "");
  dir_.write("file.txt", "");
  std::filesystem::create_directories(dir_ / "dirmanifest/plugin.json");
  dir_.write("bom/plugin.json", "\xEF\xBB\xBF" + manifest("bom"));
  // One byte over the limit. The size is reported rather than a parse error, although spaces alone
  // are not JSON either.
  dir_.write("big/plugin.json", std::string(262145, ' '));
  // Trailing spaces fill the file to exactly 262144 bytes, showing that the limit is inclusive and
  // that space after the object is accepted.
  dir_.write("exact/plugin.json", manifest("exact") + std::string(262144 - manifest("exact").size(), ' '));
  // A link to a plugin folder gives no entry, while a linked plugin.json inside a real folder
  // gives an invalid one.
  std::filesystem::create_directory_symlink(dir_ / "zeta", dir_ / "link-to-zeta");
  dir_.write("linked/x.json", manifest("linked"));
  std::filesystem::create_symlink(dir_ / "linked/x.json", dir_ / "linked/plugin.json");

  const auto list = plugins::discover_plugins(test_operations());
  std::vector<std::string> got;
  for (const auto& s : list) {
    got.push_back(fmt::format("{} {} {} {}", s.manifest.id, s.valid, s.enabled, s.error.value_or("-")));
  }
  // Entries are ordered by byte value, so Notes comes before alpha. The loose file and the folder
  // without a plugin.json give no entry.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Notes false true plugin notes: manifest parse failed: manifest id must match its plugin directory name",
                     "alpha true false -",
                     "big false true plugin big: manifest parse failed: plugin.json must be at most 262144 bytes",
                     "bom false true plugin bom: manifest parse failed: expected value at line 1 column 1",
                     "dirmanifest false true plugin dirmanifest: manifest parse failed: plugin.json must be a regular file",
                     "exact true true -",
                     "linked false true plugin linked: manifest parse failed: plugin.json must be a regular file",
                     "zeta true true -",
                 }));
  const auto& notes = list.front();
  // An invalid entry does not repeat what its file said: the name is taken from the folder and the
  // version is a filler, although the file gave N and 1.
  EXPECT_EQ(notes.manifest.name, "Notes");
  EXPECT_EQ(notes.manifest.version, "0.0.0");
  EXPECT_EQ(json::to_compact(record::to_value(list[1])),
            R"({"enabled":false,"manifest":{"id":"alpha","manifest_version":1,"mcp_tools":[],"name":"N","panels":[],"permissions":["search"],"version":"1"},"valid":true})");
}

TEST_F(Discovery, MissingOrOddFoldersGiveNothing) {
  // Replaces the value set by the fixture. A path that is missing or leads to a regular file
  // yields an empty list, not an error.
  setenv("CORVANE_PLUGINS_DIR", (dir_ / "missing").c_str(), 1);
  EXPECT_TRUE(plugins::discover_plugins(test_operations()).empty());
  dir_.write("afile", "");
  setenv("CORVANE_PLUGINS_DIR", (dir_ / "afile").c_str(), 1);
  EXPECT_TRUE(plugins::discover_plugins(test_operations()).empty());
  setenv("CORVANE_PLUGINS_DIR", "", 1);
  EXPECT_TRUE(plugins::discover_plugins(test_operations()).empty());
}

}  // namespace
}  // namespace corvane
