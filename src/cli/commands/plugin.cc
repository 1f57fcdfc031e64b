/*
 * Lists the plugins that discovery finds, as a JSON array or as a table for a person. Discovery is
 * given the plugin operation names taken from a freshly built registry. In human mode the table
 * goes to standard output first, and the errors of the plugins that have one follow on standard
 * error, so redirected table output stays free of them.
 */
#include "cli/commands/plugin.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/output.h"
#include "cli/style.h"
#include "cli/table.h"
#include "plugins/plugins.h"

namespace corvane::cli::cmd {
namespace {

// The items joined by ", ", or the absent mark for none.
std::string joined_or_absent(const std::vector<std::string>& items) {
  if (items.empty()) return std::string(kAbsent);
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  // Cleaned once after joining, so the callers pass raw tool names and permissions.
  return terminal_text(out);
}

std::string plugin_table(const std::vector<PluginStatus>& list, const TableLayout& layout) {
  Table table({"ID", "Name", "Version", "Valid", "MCP tools", "Permissions"});
  for (const PluginStatus& p : list) {
    const PluginManifest& m = p.manifest;
    std::vector<std::string> tools;
    // Tools are shown with their plugin's id in front: tool "log" of plugin "git" reads "git:log".
    for (const auto& tool : m.mcp_tools) tools.push_back(fmt::format("{}:{}", m.id, tool.name));
    table.add_row({
        Cell{terminal_text(m.id), color::kCyan},
        Cell{terminal_text(m.name)},
        Cell{terminal_text(m.version), color::kDarkGrey},
        Cell{p.valid ? "yes" : "no", p.valid ? color::kGreen : color::kRed},
        Cell{joined_or_absent(tools), color::kDarkGrey},
        Cell{joined_or_absent(m.permissions), color::kDarkGrey},
    });
  }
  return table.render(layout);
}

}  // namespace

CliStatus plugin_list(OutputMode mode, Console& console) {
  const std::vector<PluginStatus> list = plugins::discover_plugins(
      registry::plugin_operation_names(registry::build_registry()));
  // Handled before the empty check, so that a script gets an empty array rather than the sentence
  // meant for a person.
  if (mode == OutputMode::Json) {
    json::Value out = json::Value::array();
    for (const PluginStatus& p : list) out.push_back(record::to_value(p));
    return print_output(out, console);
  }
  if (list.empty()) {
    // The usual place, named the same whichever folder was searched.
    (void)console.out.write(style::dim("No plugins installed under ~/.config/corvane/plugins/") +
                            "\n");
    return {};
  }
  (void)console.out.write(plugin_table(list, table_layout(console)) + "\n");
  for (const PluginStatus& p : list) {
    // Whether a line is printed depends on the error text, not on the valid flag shown in the
    // table.
    if (!p.error) continue;
    (void)console.err.write(fmt::format("{} {}: {}\n", style::bold_red("error"),
                                        terminal_text(p.manifest.id), terminal_text(*p.error)));
  }
  return {};
}

}  // namespace corvane::cli::cmd
