#include "mcp/tools.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ops/registry.h"
#include "ops/runner.h"

namespace corvane::mcp {

std::expected<json::Value, PluginError> PluginRunner::run_tool(std::string plugin,
                                                               std::string tool, json::Value,
                                                               Actor) const {
  return std::unexpected(PluginError::runner_inactive(std::move(plugin), std::move(tool)));
}

namespace tools {
namespace {

json::Value object_schema() { return {{"type", "object"}}; }

json::Value tool_result(std::string text, bool is_error) {
  json::Value item = {{"type", "text"}, {"text", std::move(text)}};
  return {{"content", json::Value::array({std::move(item)})}, {"isError", is_error}};
}

// Strict clients refuse a whole tool list when one property schema is the bare `true`; `{}`
// accepts the same values.
void replace_true_properties(json::Value& schema) {
  if (schema.is_array()) {
    for (json::Value& item : schema) replace_true_properties(item);
    return;
  }
  if (!schema.is_object()) return;
  for (auto& [key, value] : schema.items()) {
    if (key == "properties" && value.is_object()) {
      for (auto& [name, prop] : value.items()) {
        if (prop.is_boolean() && prop.get<bool>()) prop = json::Value::object();
      }
    }
    replace_true_properties(value);
  }
}

// The input schemas of the operations never change while the program runs, so each is worked
// out once. Nothing is kept for an operation whose schema could not be given.
std::optional<json::Value> cached_input_schema(const Operation& op) {
  static std::mutex mu;
  static std::map<std::string, json::Value, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(op.name()); it != cache.end()) return it->second;
  json::Value schema;
  try {
    schema = op.input_schema();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!schema.is_object()) schema = object_schema();
  replace_true_properties(schema);
  return cache.emplace(std::string(op.name()), std::move(schema)).first->second;
}

bool is_object_of_objects(const json::Value& v) {
  if (!v.is_object()) return false;
  for (const auto& item : v) {
    if (!item.is_object()) return false;
  }
  return true;
}

bool is_array_of_strings(const json::Value& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

// The first valid plugin with this id that declares this tool, or nullptr.
const PluginStatus* find_plugin_tool(const std::vector<PluginStatus>& plugins,
                                     std::string_view plugin, std::string_view tool) {
  for (const PluginStatus& p : plugins) {
    if (!p.valid || p.manifest.id != plugin) continue;
    for (const McpToolContribution& t : p.manifest.mcp_tools) {
      if (t.name == tool) return &p;
    }
  }
  return nullptr;
}

json::Value call_plugin_tool(const OpContext&, std::string_view plugin, std::string_view tool,
                             json::Value arguments) {
  const auto plugins = plugins::discover_plugins(registry::build_registry());
  const PluginStatus* found = find_plugin_tool(plugins, plugin, tool);
  if (found == nullptr) return tool_error_result(fmt::format("unknown plugin tool: {}:{}", plugin, tool));
  if (!found->enabled) {
    return tool_error_result(
        fmt::format("plugin disabled: {} (re-enable in Settings \u2192 Plugins)", plugin));
  }
  auto out = PluginRunner{}.run_tool(std::string(plugin), std::string(tool),
                                     std::move(arguments), Actor::plugin(std::string(plugin)));
  if (!out) return tool_error_result(out.error().to_string());
  return tool_result(json::to_pretty(*out), false);
}

// Why the call options among the arguments cannot be taken, or nothing. A client that sends
// "preview" as the text "true" asked for a dry run: reading that as false would write.
std::optional<std::string> call_option_fault(const json::Value& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  if (auto it = arguments.find("preview"); it != arguments.end() && !it->is_boolean()) {
    return fmt::format("invalid type for `preview`: {}, expected a boolean", it->type_name());
  }
  if (auto it = arguments.find("idempotency_key"); it != arguments.end() && !it->is_string()) {
    return fmt::format("invalid type for `idempotency_key`: {}, expected a string",
                       it->type_name());
  }
  return std::nullopt;
}

json::Value call_operation_tool(const OpContext& ctx, std::string_view name,
                                json::Value arguments) {
  const OperationRegistry registry = registry::build_registry();
  if (!registry.get(name)) return tool_error_result(fmt::format("unknown tool: {}", name));
  if (auto fault = call_option_fault(arguments)) return tool_error_result(std::move(*fault));
  RunOptions options;
  if (arguments.is_object()) {
    // The options are not part of the operation's input.
    if (auto it = arguments.find("preview"); it != arguments.end()) {
      options.preview = it->get<bool>();
      arguments.erase(it);
    }
    if (auto it = arguments.find("idempotency_key"); it != arguments.end()) {
      options.idempotency_key = it->get<std::string>();
      arguments.erase(it);
    }
  }
  auto result = runner::run_operation(ctx, registry, name, std::move(arguments), std::move(options));
  if (!result) {
    return tool_error_result(fmt::format("operation `{}` failed: {}", name,
                                         json::to_compact(result.error().to_value())));
  }
  return tool_result(json::to_pretty(result->to_json_value()), false);
}

}  // namespace

std::optional<json::Value> op_tool_descriptor(const Operation& op) {
  auto schema = cached_input_schema(op);
  if (!schema) return std::nullopt;
  std::string description = fmt::format("Corvane operation `{}` ({}).", op.name(),
                                        op.is_mutating() ? "MUTATING" : "read-only");
  if (op.is_mutating()) description += kMutatingHint;
  return json::Value{{"name", std::string(op.name())},
                     {"description", std::move(description)},
                     {"inputSchema", std::move(*schema)}};
}

json::Value plugin_input_schema(const std::optional<json::Value>& declared) {
  if (!declared || !declared->is_object()) return object_schema();
  const json::Value& s = *declared;
  auto type = s.find("type");
  if (type == s.end() || *type != "object") return object_schema();
  if (auto props = s.find("properties"); props != s.end() && !is_object_of_objects(*props)) {
    return object_schema();
  }
  if (auto req = s.find("required"); req != s.end() && !is_array_of_strings(*req)) {
    return object_schema();
  }
  return s;
}

json::Value list_tools(const OperationRegistry& registry) {
  json::Value tools = json::Value::array();
  for (std::string_view name : registry.names()) {
    auto op = registry.get(name);
    if (!op) continue;
    if (auto descriptor = op_tool_descriptor(*op)) tools.push_back(std::move(*descriptor));
  }
  for (const PluginStatus& p : plugins::discover_plugins(registry)) {
    if (!p.valid || !p.enabled) continue;
    for (const McpToolContribution& t : p.manifest.mcp_tools) {
      tools.push_back({{"name", fmt::format("{}:{}", p.manifest.id, t.name)},
                       {"description", fmt::format("(via plugin: {}) {}", p.manifest.id, t.description)},
                       {"inputSchema", plugin_input_schema(t.input_schema)}});
    }
  }
  return {{"tools", std::move(tools)}};
}

std::expected<CallParams, McpError> parse_call_params(const json::Value& params) {
  if (!params.is_object()) return std::unexpected(McpError::invalid_params("missing `name`"));
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(McpError::invalid_params("missing `name`"));
  }
  auto args = params.find("arguments");
  return CallParams{name->get<std::string>(),
                    args == params.end() ? json::Value::object() : *args};
}

json::Value call_tool(const OpContext& ctx, std::string_view name, json::Value arguments) {
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    return call_plugin_tool(ctx, name.substr(0, colon), name.substr(colon + 1),
                            std::move(arguments));
  }
  return call_operation_tool(ctx, name, std::move(arguments));
}

json::Value tool_error_result(std::string message) { return tool_result(std::move(message), true); }

}  // namespace tools
}  // namespace corvane::mcp
