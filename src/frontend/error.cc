/*
 * Builds the front end's errors and turns them into the text and exit code a user sees. Each
 * factory pairs a kind with its payload type: OpError for Op, IoError for Io, a string for the
 * rest. to_string and exit_code rely on that pairing when they read the payload, so a new kind
 * needs a matching factory and a case in both.
 */
#include "frontend/error.h"

#include <fmt/format.h>

namespace corvane::frontend {

CliError CliError::op(OpError err) { return CliError(Kind::Op, std::move(err)); }

CliError CliError::io(IoError err) { return CliError(Kind::Io, std::move(err)); }

CliError CliError::invalid_input(std::string text) {
  return CliError(Kind::InvalidInput, std::move(text));
}

CliError CliError::not_found(std::string what) { return CliError(Kind::NotFound, std::move(what)); }

CliError CliError::no_project(std::string dir) { return CliError(Kind::NoProject, std::move(dir)); }

CliError CliError::serialization(std::string json_error) {
  return CliError(Kind::Serialization, std::move(json_error));
}

CliError CliError::message(std::string text) { return CliError(Kind::Message, std::move(text)); }

std::string CliError::to_string() const {
  // Null for Op and Io, whose payload is no string; only the cases that carry a string dereference
  // it.
  const std::string* text = std::get_if<std::string>(&payload_);
  switch (kind_) {
    case Kind::Op:
      return std::get<OpError>(payload_).to_string();
    case Kind::Io:
      return fmt::format("io error: {}", std::get<IoError>(payload_).text);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", *text);
    case Kind::NotFound:
      return fmt::format("not found: {}", *text);
    case Kind::NoProject:
      return fmt::format("no project found at {} (and no `.corvane/project.json` in any parent)",
                         *text);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", *text);
    case Kind::Message:
      return *text;
  }
  // Reached only if kind_ holds a value outside the enumeration, since every case returns.
  return {};
}

std::uint8_t CliError::exit_code() const {
  switch (kind_) {
    case Kind::Op:
      // A library error is graded by its own kind, so a parse failure exits with 2, just as
      // InvalidInput does.
      switch (std::get<OpError>(payload_).kind()) {
        case OpError::Kind::Fs:
          return 4;
        case OpError::Kind::Parse:
          return 2;
        case OpError::Kind::Index:
        case OpError::Kind::Search:
        case OpError::Kind::Serialization:
        case OpError::Kind::Internal:
          return 1;
      }
      return 1;
    case Kind::Io:
      return 4;
    case Kind::InvalidInput:
      return 2;
    case Kind::NotFound:
    case Kind::NoProject:
      return 3;
    case Kind::Serialization:
    case Kind::Message:
      return 1;
  }
  return 1;
}

}  // namespace corvane::frontend
