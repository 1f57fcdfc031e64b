#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "mcp/error.h"
#include "ops/operation.h"
#include "plugins/plugins.h"

namespace corvane::mcp {

// Runs the tools plugins contribute. No runner is active yet, so every call is refused.
class PluginRunner {
 public:
  [[nodiscard]] std::expected<json::Value, PluginError> run_tool(std::string plugin,
                                                                 std::string tool,
                                                                 json::Value arguments,
                                                                 Actor actor) const;
};

namespace tools {

// The hint that follows the description of every mutating operation.
inline constexpr std::string_view kMutatingHint =
    " Pass `preview: true` to render a diff without writing. Pass `idempotency_key: "
    "<stable-string>` to dedupe retries.";

// The tool name and arguments of a tools/call.
struct CallParams {
  std::string name;
  json::Value arguments;
};

// The tool descriptor of one operation, or nothing when its input schema cannot be given.
std::optional<json::Value> op_tool_descriptor(const Operation& op);

// The tools/list result: one tool per operation in name order, then the tools of every valid,
// enabled plugin.
json::Value list_tools(const OperationRegistry& registry);

// The input schema a plugin tool is listed with: the manifest's when it is an object schema a
// strict client accepts, else {"type":"object"}.
json::Value plugin_input_schema(const std::optional<json::Value>& declared);

// Reads "name" (a text, else InvalidParams "missing `name`") and "arguments" (an empty object
// when absent) from the tools/call params.
[[nodiscard]] std::expected<CallParams, McpError> parse_call_params(const json::Value& params);

// Runs one tool call and appends its tool result as compact JSON, the text written straight
// into its place; every failure is inside that result.
void write_call_result(const OpContext& ctx, std::string_view name, json::Value arguments,
                       std::string& out);

// Adds a text item "warning: <line>" for each line after the items of the tool result that
// `write_call_result` appended to `out` (what the server's notices told while the call ran, or
// while it waited for it): the result's first item stays the operation's output, unchanged.
void add_warnings(std::string& out, const std::vector<std::string>& lines);

// Runs one tool call; every failure is inside the returned tool result (the value of what
// write_call_result writes).
json::Value call_tool(const OpContext& ctx, std::string_view name, json::Value arguments);

// A tool result holding `message` with "isError" true.
json::Value tool_error_result(std::string message);

}  // namespace tools
}  // namespace corvane::mcp
