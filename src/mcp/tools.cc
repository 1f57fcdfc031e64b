#include "mcp/tools.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/json_writer.h"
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

// A tool result is written as compact JSON, keys in ascending order: the text between these two
// pieces, then the error flag and the closing brace.
constexpr std::string_view kResultStart = R"({"content":[{"text":")";
constexpr std::string_view kResultTextEnd = R"(","type":"text"}],"isError":)";
// Where the content list ends, which more items go before.
constexpr std::string_view kContentEnd = R"(],"isError":)";

void end_tool_result(std::string& out, bool is_error) {
  out += kResultTextEnd;
  out += is_error ? "true}" : "false}";
}

void write_message_result(std::string& out, std::string_view message, bool is_error) {
  out += kResultStart;
  json::append_string_content(out, message);
  end_tool_result(out, is_error);
}

// A tool result whose text is the pretty JSON of a value.
void write_value_result(std::string& out, const json::Value& value) {
  out += kResultStart;
  json::PrettyWriter(out, json::PrettyWriter::Form::StringContent).value(value);
  end_tool_result(out, false);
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

void call_plugin_tool(const OpContext&, std::string_view plugin, std::string_view tool,
                      json::Value arguments, std::string& out) {
  const auto plugins = plugins::discover_plugins(
      registry::plugin_operation_names(registry::build_registry()));
  const PluginStatus* found = find_plugin_tool(plugins, plugin, tool);
  if (found == nullptr) {
    return write_message_result(out, fmt::format("unknown plugin tool: {}:{}", plugin, tool), true);
  }
  if (!found->enabled) {
    return write_message_result(
        out, fmt::format("plugin disabled: {} (re-enable in Settings \u2192 Plugins)", plugin), true);
  }
  auto value = PluginRunner{}.run_tool(std::string(plugin), std::string(tool),
                                       std::move(arguments), Actor::plugin(std::string(plugin)));
  if (!value) return write_message_result(out, value.error().to_string(), true);
  write_value_result(out, *value);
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

// Runs the operation and writes its tagged result as pretty JSON. A plain read is written as it
// is read; a change, a preview and a call with a key go through the runner's whole path.
Status write_operation_result(const OpContext& ctx, const OperationRegistry& registry,
                              const Operation& op, json::Value arguments, RunOptions options,
                              json::PrettyWriter& w) {
  if (!op.is_mutating() && !options.preview && !options.idempotency_key) {
    w.begin_object();
    w.key("kind");
    w.string("read");
    w.key("output");
    if (auto ok = runner::run_read_pretty(ctx, registry, op.name(), std::move(arguments), w); !ok) {
      return ok;
    }
    w.end_object();
    return {};
  }
  auto result =
      runner::run_operation(ctx, registry, op.name(), std::move(arguments), std::move(options));
  if (!result) return std::unexpected(std::move(result.error()));
  result->write_pretty(w);
  return {};
}

void call_operation_tool(const OpContext& ctx, std::string_view name, json::Value arguments,
                         std::string& out) {
  const OperationRegistry registry = registry::build_registry();
  const std::shared_ptr<const Operation> op = registry.get(name);
  if (!op) return write_message_result(out, fmt::format("unknown tool: {}", name), true);
  if (auto fault = call_option_fault(arguments)) {
    return write_message_result(out, std::move(*fault), true);
  }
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
  // The text is written where it ends up, in the reply; a failure takes back what was written.
  const std::size_t start = out.size();
  out += kResultStart;
  json::PrettyWriter w(out, json::PrettyWriter::Form::StringContent);
  auto ran = write_operation_result(ctx, registry, *op, std::move(arguments), std::move(options), w);
  if (!ran) {
    out.resize(start);
    return write_message_result(out,
                                fmt::format("operation `{}` failed: {}", name,
                                            json::to_compact(ran.error().to_value())),
                                true);
  }
  end_tool_result(out, false);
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
  for (const PluginStatus& p :
       plugins::discover_plugins(registry::plugin_operation_names(registry))) {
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

void write_call_result(const OpContext& ctx, std::string_view name, json::Value arguments,
                       std::string& out) {
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    return call_plugin_tool(ctx, name.substr(0, colon), name.substr(colon + 1),
                            std::move(arguments), out);
  }
  call_operation_tool(ctx, name, std::move(arguments), out);
}

void add_warnings(std::string& out, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const std::size_t end = out.rfind(kContentEnd);
  if (end == std::string::npos) return;
  std::string items;
  for (const std::string& line : lines) {
    items += R"(,{"text":")";
    json::append_string_content(items, "warning: " + line);
    items += R"(","type":"text"})";
  }
  out.insert(end, items);
}

json::Value call_tool(const OpContext& ctx, std::string_view name, json::Value arguments) {
  std::string text;
  write_call_result(ctx, name, std::move(arguments), text);
  auto value = json::parse(text);
  // The writer only writes valid JSON; should that ever fail, the failure is told as a result.
  if (!value) return tool_error_result(value.error().to_string());
  return std::move(*value);
}

json::Value tool_error_result(std::string message) {
  json::Value item = {{"type", "text"}, {"text", std::move(message)}};
  return {{"content", json::Value::array({std::move(item)})}, {"isError", true}};
}

}  // namespace tools
}  // namespace corvane::mcp
