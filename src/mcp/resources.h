#pragma once

#include <expected>
#include <string_view>

#include "common/json_fwd.h"
#include "mcp/error.h"
#include "ops/operation_context.h"

namespace corvane::mcp::resources {

// The resources/read result for a "corvane://<project id>/tasks/<id>" or
// "corvane://<project id>/docs/<path>" URI: the task's or document's Markdown body.
[[nodiscard]] std::expected<json::Value, McpError> read_resource(const OpContext& ctx,
                                                                 std::string_view uri);

// The resources/list result: every task, then every document directly in docs/.
[[nodiscard]] std::expected<json::Value, McpError> list_resources(const OpContext& ctx);

// The resources/templates/list result: the task and document URI templates.
json::Value list_resource_templates(const OpContext& ctx);

}  // namespace corvane::mcp::resources
