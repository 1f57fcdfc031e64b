#include "mcp/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "common/diag.h"
#include "common/json_writer.h"
#include "common/unicode.h"
#include "common/version.h"
#include "frontend/console.h"
#include "frontend/open_project.h"
#include "mcp/prompts.h"
#include "mcp/resources.h"
#include "mcp/tools.h"
#include "ops/index_repair.h"
#include "ops/registry.h"

namespace corvane::mcp::server {
namespace {

// Standard input is read in blocks of this size; a line may span any number of them.
constexpr std::size_t kReadBuffer = 8192;
// How long the server waits for a line before it counts as idle, and again between its idle
// steps while no line comes.
constexpr int kIdleAfterMs = 1000;

// Splits a descriptor's bytes into lines, each with its "\n" (the last one may lack it). Each time
// it has waited `kIdleAfterMs` for bytes that have not come, it calls `idle`.
class LineReader {
 public:
  LineReader(int fd, std::function<void()> idle) : fd_(fd), idle_(std::move(idle)) {}

  // The next line, or nothing at end of input.
  std::expected<std::optional<std::string>, IoError> next() {
    for (;;) {
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, kIdleAfterMs) == 0;) idle_();
      const std::size_t old = buf_.size();
      buf_.resize(old + kReadBuffer);
      const ssize_t n = ::read(fd_, buf_.data() + old, kReadBuffer);
      if (n < 0) {
        const int err = errno;
        buf_.resize(old);
        if (err == EINTR) continue;
        return std::unexpected(IoError::from_errno(err));
      }
      buf_.resize(old + static_cast<std::size_t>(n));
      if (n == 0) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return line;
      }
    }
  }

 private:
  int fd_;
  std::function<void()> idle_;
  std::string buf_;
  // Bytes of buf_ known to hold no "\n".
  std::size_t scanned_ = 0;
};

// The member of an object params value; other values have no members.
const json::Value* member(const json::Value& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The start of a success envelope, up to the result value; the closing brace follows that value.
void append_result_start(std::string& out, const json::Value& id) {
  out += R"({"jsonrpc":"2.0","id":)";
  json::write_compact(id, [&out](std::string_view piece) { out += piece; });
  out += R"(,"result":)";
}

// The line without its "\n" and a "\r" directly before it.
std::string_view strip_line_end(std::string_view line) {
  if (!line.ends_with('\n')) return line;
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<OpContext, frontend::CliError> open_context(
    const std::optional<std::filesystem::path>& project, std::string client) {
  auto opened = frontend::open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A server lives long and reads much of the index over time: through the page map every page
  // it ever touched would stay in its resident size. The bounded page cache keeps it small.
  // Kept for a connection that takes the place of this one.
  (void)opened->index.keep_setting("PRAGMA mmap_size = 0;");
  return OpContext{Actor::mcp(std::move(client)), std::move(opened->project),
                   std::move(opened->index)};
}

std::expected<JsonRpcRequest, McpError> parse_request(std::string_view line) {
  // A line that is not UTF-8 is refused by the reader like any other it cannot read (a byte that
  // is not UTF-8 fits nowhere in JSON): a parse error, and the server reads on.
  auto req = record::from_text<JsonRpcRequest>(line);
  if (!req) {
    return std::unexpected(
        McpError::parse(fmt::format("invalid JSON-RPC: {}", req.error().to_string())));
  }
  if (req->jsonrpc != "2.0") {
    return std::unexpected(
        McpError::invalid_request(fmt::format("expected jsonrpc=2.0, got {}", req->jsonrpc)));
  }
  return std::move(*req);
}

std::string encode_or_fallback(const std::function<std::string()>& encode) {
  try {
    return encode();
  } catch (...) {
    // A dynamic object, so its keys come out in ascending order; it carries no id.
    return R"({"error":{"code":-32603,"message":"encode failed"},"jsonrpc":"2.0"})";
  }
}

std::string encode_result_response(const json::Value& id, const json::Value& result) {
  return encode_or_fallback([&] {
    std::string out;
    append_result_start(out, id);
    json::write_compact(result, [&out](std::string_view piece) { out += piece; });
    out += '}';
    return out;
  });
}

std::string encode_error_response(const json::Value& id, const McpError& err) {
  return encode_or_fallback([&] {
    json::Ordered error = json::Ordered::object();
    error["code"] = err.code();
    error["message"] = err.to_string();
    if (auto data = err.data()) error["data"] = json::to_ordered(*data);
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", json::to_compact(id),
                       json::to_compact(error));
  });
}

json::Value handle_initialize(const json::Value& params, OpContext& ctx) {
  if (const json::Value* info = member(params, "clientInfo")) {
    if (const json::Value* name = member(*info, "name"); name && name->is_string()) {
      ctx.actor = Actor::mcp(name->get<std::string>());
    }
  }
  json::Value not_changing = {{"listChanged", false}};
  return {
      {"capabilities",
       {{"prompts", not_changing},
        {"resources", {{"listChanged", false}, {"subscribe", false}}},
        {"tools", not_changing}}},
      {"protocolVersion", std::string(kProtocolVersion)},
      {"serverInfo", {{"name", std::string(kServerName)}, {"version", std::string(kVersion)}}},
  };
}

std::optional<std::string> Session::handle_line(std::string_view line) {
  if (unicode::trim_white_space(line).empty()) return std::nullopt;
  auto req = parse_request(line);
  if (!req) return encode_error_response(nullptr, req.error());
  // Notifications are neither run nor answered.
  if (!req->id || req->id->is_null()) return std::nullopt;
  if (req->method == "tools/call") return answer_tool_call(*req);
  auto result = dispatch(*req);
  if (!result) return encode_error_response(*req->id, result.error());
  return encode_result_response(*req->id, *result);
}

namespace {

const json::Value& params_of(const JsonRpcRequest& req) {
  static const json::Value kNull;
  return req.params ? *req.params : kNull;
}

}  // namespace

std::string Session::answer_tool_call(const JsonRpcRequest& req) {
  const json::Value& id = *req.id;
  auto call = tools::parse_call_params(params_of(req));
  if (!call) return encode_error_response(id, call.error());
  // A tool result can be large: it is written once, straight into the reply.
  std::string reply;
  append_result_start(reply, id);
  auto ran = run_guarded([&](const OpContext& ctx) {
    tools::write_call_result(ctx, call->name, std::move(call->arguments), reply);
  });
  if (!ran) return encode_error_response(id, ran.error());
  // What the server mended on its own since the last answer (a `.corvane` moved away, a damaged
  // index replaced), which its client would otherwise never read.
  tools::add_warnings(reply, notices_.take());
  reply += '}';
  return reply;
}

std::expected<json::Value, McpError> Session::dispatch(const JsonRpcRequest& req) {
  const json::Value& params = params_of(req);
  const std::string& method = req.method;
  if (method == "ping") return json::Value::object();
  if (method == "shutdown") return json::Value();
  if (method == "initialize") return handle_initialize(params, ctx_);
  if (method == "tools/list") return tools::list_tools(registry::build_registry());
  // "tools/call" is answered by answer_tool_call.
  if (method == "resources/list") {
    return run_job([](const OpContext& ctx) { return resources::list_resources(ctx); });
  }
  if (method == "resources/read") {
    const json::Value* uri = member(params, "uri");
    if (uri == nullptr || !uri->is_string()) {
      return std::unexpected(McpError::invalid_params("missing `uri`"));
    }
    return run_job([&](const OpContext& ctx) {
      return resources::read_resource(ctx, uri->get_ref<const std::string&>());
    });
  }
  if (method == "resources/templates/list") return resources::list_resource_templates(ctx_);
  if (method == "prompts/list") return prompts::list_prompts();
  if (method == "prompts/get") {
    const json::Value* name = member(params, "name");
    if (name == nullptr || !name->is_string()) {
      return std::unexpected(McpError::invalid_params("missing `name`"));
    }
    const json::Value* args = member(params, "arguments");
    return prompts::get_prompt(name->get_ref<const std::string&>(),
                               args ? *args : json::Value::object());
  }
  return std::unexpected(McpError::method_not_found(method));
}

std::expected<json::Value, McpError> Session::run_job(
    const std::function<std::expected<json::Value, McpError>(const OpContext&)>& job) {
  std::expected<json::Value, McpError> result;
  auto ran = run_guarded([&](const OpContext& ctx) { result = job(ctx); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return result;
}

std::expected<void, McpError> Session::run_guarded(
    const std::function<void(const OpContext&)>& job) {
  // Operations change project.json (statuses, fields, counters); each job sees it as it is now.
  // When it cannot be read the last good copy stays.
  if (auto fresh = ctx_.project.reloaded()) ctx_.project = std::move(*fresh);
  try {
    const OpContext copy = ctx_;
    job(copy);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(McpError::internal(fmt::format("blocking task panicked: {}", e.what())));
  } catch (...) {
    return std::unexpected(McpError::internal("blocking task panicked: unknown failure"));
  }
}

void Session::idle() {
  if (auto followed = repair::use_live_index(ctx_.project, ctx_.index); !followed) {
    diag::notice("corvane::mcp", fmt::format("looking at the index while idle failed: {}",
                                            followed.error().to_string()));
  }
  ctx_.index.fold_if_idle();
}

std::expected<void, McpError> serve_fds(Session& session, int in_fd, int out_fd) {
  frontend::FdWriter out(out_fd);
  LineReader reader(in_fd, [&] { session.idle(); });
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(McpError::io(std::move(line.error())));
    if (!*line) break;
    auto reply = session.handle_line(strip_line_end(**line));
    if (!reply) continue;
    reply->push_back('\n');
    if (auto ok = out.write(*reply); !ok) return std::unexpected(McpError::io(std::move(ok.error())));
  }
  // What others did to the index's files while the server waited is mended before it lets go.
  session.idle();
  return {};
}

std::expected<void, std::string> serve_stdio(const std::optional<std::filesystem::path>& project,
                                             std::string client) {
  auto ctx = open_context(project, std::move(client));
  if (!ctx) {
    const McpError err =
        McpError::internal(fmt::format("failed to load project: {}", ctx.error().to_string()));
    return std::unexpected(fmt::format("mcp server error: {}", err.to_string()));
  }
  Session session(std::move(*ctx));
  auto done = serve_fds(session, STDIN_FILENO, STDOUT_FILENO);
  if (!done) return std::unexpected(fmt::format("mcp server error: {}", done.error().to_string()));
  return {};
}

}  // namespace corvane::mcp::server
