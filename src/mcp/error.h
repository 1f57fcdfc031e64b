#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/io_error.h"
#include "common/json_fwd.h"

namespace corvane::mcp {

// The MCP server's one error type: its kind gives the JSON-RPC error code, its text the message.
class McpError {
 public:
  enum class Kind { Parse, InvalidRequest, MethodNotFound, InvalidParams, Internal, Ops, Io, Json };

  // "parse error: {}"
  static McpError parse(std::string text);
  // "invalid request: {}"
  static McpError invalid_request(std::string text);
  // "method not found: {}" with the method as received.
  static McpError method_not_found(std::string method);
  // "invalid params: {}"
  static McpError invalid_params(std::string text);
  // "internal error: {}"
  static McpError internal(std::string text);
  // A failure of the operations layer: its own text, its wire form as data.
  static McpError ops(OpError err);
  // A failure of standard input or output: the I/O error's own text.
  static McpError io(IoError err);
  // A JSON encoding or decoding failure: the JSON error's own text.
  static McpError json(std::string text);

  Kind kind() const { return kind_; }
  // The JSON-RPC error code of the kind.
  std::int32_t code() const;
  // The message of the error object.
  std::string to_string() const;
  // The error object's "data": the wire form of an operations failure, nothing otherwise.
  std::optional<json::Value> data() const;

  friend bool operator==(const McpError&, const McpError&) = default;

 private:
  McpError(Kind kind, std::variant<std::string, OpError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, OpError> payload_;
};

}  // namespace corvane::mcp
