/*
 * Builds the server's errors and turns them into the parts of a JSON-RPC error object. Each
 * factory pairs a kind with a payload, and code, to_string and data later read that pair. An
 * operations failure keeps its whole OpError, which data needs for the wire form; the other kinds
 * keep just a string.
 */
#include "mcp/error.h"

#include <array>

#include <fmt/format.h>

#include "common/json.h"

namespace corvane::mcp {
namespace {

// Indexed by Kind. A JSON failure shares the parse error's code.
constexpr std::array<std::int32_t, 8> kCodes{-32700, -32600, -32601, -32602,
                                             -32603, -32603, -32603, -32700};

}  // namespace

McpError McpError::parse(std::string text) { return {Kind::Parse, std::move(text)}; }
McpError McpError::invalid_request(std::string text) {
  return {Kind::InvalidRequest, std::move(text)};
}
McpError McpError::method_not_found(std::string method) {
  return {Kind::MethodNotFound, std::move(method)};
}
McpError McpError::invalid_params(std::string text) {
  return {Kind::InvalidParams, std::move(text)};
}
McpError McpError::internal(std::string text) { return {Kind::Internal, std::move(text)}; }
McpError McpError::ops(OpError err) { return {Kind::Ops, std::move(err)}; }
// Keeps the text alone, so the rest of the I/O error is gone from here on.
McpError McpError::io(IoError err) { return {Kind::Io, std::move(err.text)}; }
McpError McpError::json(std::string text) { return {Kind::Json, std::move(text)}; }

// The table must follow the order of the enumerators: MethodNotFound has the value 2 and so gets
// kCodes[2], -32601.
std::int32_t McpError::code() const { return kCodes[static_cast<std::size_t>(kind_)]; }

std::string McpError::to_string() const {
  if (const auto* op = std::get_if<OpError>(&payload_)) return op->to_string();
  // Cannot throw here, because the OpError alternative has already returned above.
  const auto& text = std::get<std::string>(payload_);
  switch (kind_) {
    case Kind::Parse: return fmt::format("parse error: {}", text);
    case Kind::InvalidRequest: return fmt::format("invalid request: {}", text);
    case Kind::MethodNotFound: return fmt::format("method not found: {}", text);
    case Kind::InvalidParams: return fmt::format("invalid params: {}", text);
    case Kind::Internal: return fmt::format("internal error: {}", text);
    // Ops is listed to complete the switch; Io and Json leave it and return their text without a
    // prefix.
    case Kind::Ops:
    case Kind::Io:
    case Kind::Json: break;
  }
  return text;
}

std::optional<json::Value> McpError::data() const {
  if (const auto* op = std::get_if<OpError>(&payload_)) return op->to_value();
  return std::nullopt;
}

}  // namespace corvane::mcp
