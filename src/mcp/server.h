#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/diag.h"
#include "common/json.h"
#include "common/record.h"
#include "frontend/error.h"
#include "mcp/error.h"
#include "ops/operation_context.h"

namespace corvane::mcp {

// One JSON-RPC request line. An id that is absent or null makes it a notification.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<json::Value> id;
  std::string method;
  std::optional<json::Value> params;

  template <class V>
  static void describe(V& v) {
    v.record("JsonRpcRequest");
    v.field("jsonrpc", &JsonRpcRequest::jsonrpc);
    v.field("id", &JsonRpcRequest::id);
    v.field("method", &JsonRpcRequest::method);
    v.field("params", &JsonRpcRequest::params);
  }
};

namespace server {

// The protocol version, server name and version that initialize announces.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "corvane";

// Opens the project as every command does and pairs it with the actor Mcp(client).
[[nodiscard]] std::expected<OpContext, frontend::CliError> open_context(
    const std::optional<std::filesystem::path>& project, std::string client);

// Reads one line as a request: any reader failure is Parse "invalid JSON-RPC: {}", a jsonrpc
// other than "2.0" InvalidRequest.
[[nodiscard]] std::expected<JsonRpcRequest, McpError> parse_request(std::string_view line);

// The success and error envelopes as one compact line (without its newline); both fall back to
// the fixed "encode failed" object when the envelope cannot be written.
std::string encode_result_response(const json::Value& id, const json::Value& result);
std::string encode_error_response(const json::Value& id, const McpError& err);
// The text `encode` returns, or the fixed "encode failed" object when it throws.
std::string encode_or_fallback(const std::function<std::string()>& encode);

// Answers initialize; a text clientInfo.name becomes the actor of the context.
json::Value handle_initialize(const json::Value& params, OpContext& ctx);

// The state of one server run: the opened project with the current client.
class Session {
 public:
  explicit Session(OpContext ctx) : ctx_(std::move(ctx)) {}

  // The reply to one line (without its line end), or nothing for a blank line or a notification.
  std::optional<std::string> handle_line(std::string_view line);

  const OpContext& context() const { return ctx_; }

  // What the server does while no line comes, and before it ends: mends what others did to the
  // index's files meanwhile (`repair::use_live_index`, which costs a few `stat`s when nothing is
  // wrong), and folds the log into the index file as far as no reader holds it back
  // (`IndexHandle::fold_if_idle`). It answers nothing; what it mends is told on standard error,
  // and with the answer to the next tools/call.
  void idle();

  // Runs a tools/call or resources job on its own copy of the context, with project.json read
  // afresh (the last good copy stays when it cannot be read). An exception escaping the job is
  // answered as a failed job and the server goes on.
  std::expected<json::Value, McpError> run_job(
      const std::function<std::expected<json::Value, McpError>(const OpContext&)>& job);

 private:
  std::expected<json::Value, McpError> dispatch(const JsonRpcRequest& req);
  // The reply to a tools/call with an id, its tool result written straight into it, followed by
  // a warning item for each notice told since the last such reply.
  std::string answer_tool_call(const JsonRpcRequest& req);
  // Runs `job` as run_job does; the failure when it threw.
  std::expected<void, McpError> run_guarded(const std::function<void(const OpContext&)>& job);

  OpContext ctx_;
  // The notices told while the session runs, for the answer to the next tools/call; standard
  // error has them too.
  diag::NoticeKeeper notices_;
};

// Reads request lines from `in_fd` and writes one reply line per answered request to `out_fd`,
// until end of input. Ends with the Io error when reading or writing fails or the input is not
// UTF-8.
[[nodiscard]] std::expected<void, McpError> serve_fds(Session& session, int in_fd, int out_fd);

// The whole server on standard input and output: opens the project, then serves until end of
// input. The error is the complete "mcp server error: {}" text.
[[nodiscard]] std::expected<void, std::string> serve_stdio(
    const std::optional<std::filesystem::path>& project, std::string client);

}  // namespace server
}  // namespace corvane::mcp
