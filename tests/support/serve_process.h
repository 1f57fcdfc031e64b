#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "support/cli_process.h"

namespace corvane::testing {

// A `corvane-cli serve` running in a folder, asked one tool call at a time as an agent's client
// asks it, and ended by closing its input or by SIGKILL.
class ServeProcess {
 public:
  ServeProcess(const CliRunner& cli, const std::filesystem::path& cwd);

  // Calls the tool with the arguments and returns the tool's result (its "result" member); a
  // JSON-RPC error, or no reply, fails the test and gives null.
  json::Value call(std::string_view tool, const json::Value& arguments);
  // The two halves of `call`, for calls sent before their answers are read (a client that sends a
  // burst of calls): `send_call` is false when the server took no more input.
  bool send_call(std::string_view tool, const json::Value& arguments);
  json::Value next_result();
  // The text of a tool result: the first content's text.
  static std::string text(const json::Value& result);

  // Ends the server with SIGKILL.
  void kill() { session_.kill(); }
  // Sends the server `signal` and waits for it to end; as `CliSession::end_with`.
  int end_with(int signal) { return session_.end_with(signal); }
  // Closes its input and waits for it to end; its exit status.
  int finish() { return session_.finish(); }
  // What it wrote to its standard error so far.
  std::string err() const { return session_.err(); }

 private:
  CliSession session_;
  int next_id_ = 1;
};

}  // namespace corvane::testing
