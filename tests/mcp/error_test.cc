/*
 * Checks that each kind of McpError gives the right JSON-RPC code and message, and that an
 * operation's error also travels as structured data.
 */
#include "mcp/error.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace corvane::mcp {
namespace {

TEST(McpErrorTest, CodesAndMessages) {
  struct Case {
    McpError err;
    std::int32_t code;
    std::string message;
  };
  // Different kinds can share a code: ops and io errors are reported as -32603 like internal ones,
  // and json errors as -32700 like parse ones. Io and json messages get no prefix.
  const Case cases[] = {
      {McpError::parse("x"), -32700, "parse error: x"},
      {McpError::invalid_request("x"), -32600, "invalid request: x"},
      {McpError::method_not_found("Ping"), -32601, "method not found: Ping"},
      {McpError::invalid_params("missing `name`"), -32602, "invalid params: missing `name`"},
      {McpError::internal("x"), -32603, "internal error: x"},
      {McpError::ops(OpError::index("locked")), -32603, "index error: locked"},
      {McpError::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")),
       -32603, "failed to write whole buffer"},
      {McpError::json("bad"), -32700, "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.to_string(), c.message);
    // Data is present for the Ops kind and absent for the others.
    EXPECT_EQ(c.err.data().has_value(), c.err.kind() == McpError::Kind::Ops);
  }
}

TEST(McpErrorTest, OpsDataIsTheWireForm) {
  const OpError op = OpError::parse("/p/tasks/T-001.md", "bad");
  // The data must equal the operation error's own JSON value, so a client can read its fields
  // without parsing the message.
  EXPECT_EQ(McpError::ops(op).data(), op.to_value());
}

}  // namespace
}  // namespace corvane::mcp
