/*
 * Holds what a plugin declares about itself as plain value types: a manifest that owns its lists
 * of tools and panels. Each struct hands its keys, member pointers and per-field options to a
 * visitor through a static describe, so the key names are written in one place. The structs
 * validate nothing themselves; duplicate ids or empty names are held as given.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace corvane {

// Where a plugin's panel shows in the desktop application.
enum class PanelLocation { Settings, Sidebar };

// One MCP tool a plugin contributes.
struct McpToolContribution {
  std::string name;
  std::string description;
  // No schema and an empty object are different values, and operator== tells them apart.
  std::optional<json::Value> input_schema;

  // Works on pointers to members, so it needs no instance: a visitor can apply them to an object
  // or use the names and docs alone.
  template <class V>
  static void describe(V& v) {
    v.record("McpToolContribution");
    v.field("name", &McpToolContribution::name);
    v.field("description", &McpToolContribution::description);
    v.field("input_schema", &McpToolContribution::input_schema, record::SkipIfNone{},
            record::Doc{"Optional JSON Schema for the tool's input. Skipped for v1 stub\n"
                        "runner \u2014 recorded for future activation."});
  }
  // A new member joins this comparison by itself, but reaches visitors only once describe names it
  // too.
  friend bool operator==(const McpToolContribution&, const McpToolContribution&) = default;
};

// One UI panel a plugin declares.
struct PanelDescriptor {
  std::string id;
  std::string label;
  PanelLocation location = PanelLocation::Settings;

  template <class V>
  static void describe(V& v) {
    v.record("PanelDescriptor");
    v.field("id", &PanelDescriptor::id);
    v.field("label", &PanelDescriptor::label);
    v.field("location", &PanelDescriptor::location);
  }
  friend bool operator==(const PanelDescriptor&, const PanelDescriptor&) = default;
};

// The content of a plugin's plugin.json.
struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> entry;
  std::vector<std::string> permissions;
  std::vector<McpToolContribution> mcp_tools;
  std::vector<PanelDescriptor> panels;
  std::uint32_t manifest_version = 1;

  // The visitor receives the fields in the order of these calls, which matches the order of
  // declaration.
  template <class V>
  static void describe(V& v) {
    using P = PluginManifest;
    // Every field must be given in the array form, the optional ones too.
    const record::RequiredInArray all;
    v.record("PluginManifest");
    v.field("id", &P::id,
            record::Doc{"Stable plugin identifier. Used as the directory name + the audit\n"
                        "actor (`plugin:<id>`)."});
    v.field("name", &P::name);
    v.field("version", &P::version);
    v.field("author", &P::author, record::SkipIfNone{}, all);
    v.field("description", &P::description, record::SkipIfNone{}, all);
    v.field("entry", &P::entry, record::SkipIfNone{}, all,
            record::Doc{"Relative path to the plugin entry point inside its folder.\n"
                        "Reserved for the v2 WASM runner; v1 records it but doesn't load it."});
    // A vector has no absent state, so once held, a list that was left out cannot be told from an
    // empty one, unlike author or entry.
    v.field("permissions", &P::permissions, record::Default{record::EmptyArray{}}, all,
            record::Doc{"Op names the plugin asks to call. Must be read-only ops in v1."});
    v.field("mcp_tools", &P::mcp_tools, record::Default{record::EmptyArray{}}, all,
            record::Doc{"MCP tools the plugin contributes. Surfaced via the MCP server's\n"
                        "`tools/list` after the built-in 15 ops; calls route through the\n"
                        "(stub) plugin runner."});
    v.field("panels", &P::panels, record::Default{record::EmptyArray{}}, all,
            record::Doc{"UI panels the plugin declares. Surfaced in the Plugins settings\n"
                        "tab; actual rendering ships with the v2 runner."});
    v.field("manifest_version", &P::manifest_version,
            record::Doc{"Schema version of the manifest itself. Always `1` for v1."});
  }
  // Lists compare element by element in order: permissions {"a", "b"} and {"b", "a"} make two
  // manifests unequal.
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

}  // namespace corvane

namespace corvane::record {

// Can follow the structs because their describe is a template; it must still be declared before
// anything instantiates EnumInfo for PanelLocation.
template <>
struct EnumInfo<PanelLocation> {
  static constexpr std::string_view name = "PanelLocation";
  static constexpr std::string_view doc = {};
  // The size is written by hand: a third enumerator compiles without an entry here, while a third
  // entry fails to compile until the 2 is raised.
  static constexpr std::array<EnumEntry<PanelLocation>, 2> entries{{
      {PanelLocation::Settings, "settings"},
      {PanelLocation::Sidebar, "sidebar"},
  }};
};

}  // namespace corvane::record
