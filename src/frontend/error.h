#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/io_error.h"

namespace corvane::frontend {

// The one error type of the command-line front end; its kind decides the exit code. The MCP
// server reports a failure to open its project with it too.
class CliError {
 public:
  enum class Kind { Op, Io, InvalidInput, NotFound, NoProject, Serialization, Message };

  // An error of the library, shown with its own text.
  static CliError op(OpError err);
  // A failure of the front end's own I/O: "io error: {}".
  static CliError io(IoError err);
  // An argument value a handler rejects: "invalid input: {}".
  static CliError invalid_input(std::string text);
  // What a show command did not find: "not found: {}".
  static CliError not_found(std::string what);
  // Project discovery found nothing; `dir` is the directory as displayed.
  static CliError no_project(std::string dir);
  // JSON encoding or decoding done by the front end: "serialization error: {}".
  static CliError serialization(std::string json_error);
  // Any other failure, shown as the text itself.
  static CliError message(std::string text);

  Kind kind() const { return kind_; }
  // The library error of Op; nullptr for the other kinds.
  const OpError* op_error() const { return std::get_if<OpError>(&payload_); }

  // The text written after "error: ".
  std::string to_string() const;
  // 4 for file-system and I/O failures, 2 for parse failures and invalid input, 3 when something
  // was not found, 1 for everything else.
  std::uint8_t exit_code() const;

  friend bool operator==(const CliError&, const CliError&) = default;

 private:
  CliError(Kind kind, std::variant<std::string, OpError, IoError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, OpError, IoError> payload_;
};

// The result of a command handler.
using CliStatus = std::expected<void, CliError>;

}  // namespace corvane::frontend
