/*
 * Sends tool calls to a running `serve` as JSON-RPC lines and unwraps its replies, which are taken
 * in order and not matched by id.
 */
#include "support/serve_process.h"

#include <gtest/gtest.h>

namespace corvane::testing {

ServeProcess::ServeProcess(const CliRunner& cli, const std::filesystem::path& cwd)
    : session_(cli.start({"serve", "--client-name", "test"}, cwd)) {}

json::Value ServeProcess::call(std::string_view tool, const json::Value& arguments) {
  if (!send_call(tool, arguments)) {
    ADD_FAILURE() << "the server took no call of " << tool << "; " << err();
    return json::Value();
  }
  return next_result();
}

bool ServeProcess::send_call(std::string_view tool, const json::Value& arguments) {
  // Compact JSON stays on one line, which the line-by-line session needs; ids run 1, 2, 3.
  return session_.send(json::to_compact(
      json::Value{{"jsonrpc", "2.0"},
                  {"id", next_id_++},
                  {"method", "tools/call"},
                  {"params", json::Value{{"name", tool}, {"arguments", arguments}}}}));
}

json::Value ServeProcess::next_result() {
  const std::string reply = session_.next_line();
  auto parsed = json::parse(reply);
  // An ended server gives an empty line, which fails to parse and lands here too.
  if (!parsed || !(*parsed).contains("result")) {
    ADD_FAILURE() << "no answer: " << reply << "; " << err();
    return json::Value();
  }
  return (*parsed)["result"];
}

std::string ServeProcess::text(const json::Value& result) {
  // The null that a failed call returns gives empty text here.
  if (!result.is_object() || !result.contains("content")) return {};
  return result["content"][0]["text"].get<std::string>();
}

}  // namespace corvane::testing
