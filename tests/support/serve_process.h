#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/json.h"
#include "support/cli_process.h"

namespace corvane::testing {

// A `corvane-cli serve` running in a folder, asked one tool call at a time as an agent's client
// asks it, and ended by closing its input or by SIGKILL. Its standard error goes to a file the
// test can read.
class ServeProcess {
 public:
  ServeProcess(const CliRunner& cli, const std::filesystem::path& cwd);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Calls the tool with the arguments and returns the tool's result (its "result" member); a
  // JSON-RPC error, or no reply, fails the test and gives null.
  json::Value call(std::string_view tool, const json::Value& arguments);
  // The text of a tool result: the first content's text.
  static std::string text(const json::Value& result);

  // Ends the server with SIGKILL, as a client's crash or an out-of-memory kill would.
  void kill();
  // Closes its input and waits for it to end; its exit status.
  int finish();
  // What it wrote to its standard error so far.
  std::string err() const;

 private:
  std::string read_line();

  pid_t pid_ = -1;
  Fd in_;
  Fd out_;
  std::filesystem::path err_file_;
  std::string buffer_;
  int next_id_ = 1;
};

}  // namespace corvane::testing
