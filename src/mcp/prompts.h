#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "common/json_fwd.h"
#include "mcp/error.h"

namespace corvane::mcp::prompts {

// One argument a prompt takes.
struct PromptArg {
  std::string_view name;
  std::string_view description;
  bool required = false;
};

// One fixed prompt; "{{name}}" in the template stands for the argument's value.
struct PromptDef {
  std::string_view name;
  std::string_view description;
  std::span<const PromptArg> arguments;
  std::string_view template_text;
};

// The six prompts, in the order of prompts/list.
std::span<const PromptDef> prompt_table();

// The "arguments" array of one prompt.
json::Value argument_descriptors(const PromptDef& def);
// The descriptor of every prompt, in table order.
json::Value prompt_descriptors();
// The prompts/list result.
json::Value list_prompts();

// The prompts/get result: the prompt's template with its arguments filled in. An unknown prompt
// or a missing required argument is InvalidParams.
[[nodiscard]] std::expected<json::Value, McpError> get_prompt(std::string_view name,
                                                              const json::Value& arguments);

}  // namespace corvane::mcp::prompts
