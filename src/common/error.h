#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/json_fwd.h"

namespace corvane {

// The library's one error type: a closed set of six kinds, each with its display text.
class OpError {
 public:
  enum class Kind { Fs, Parse, Index, Search, Serialization, Internal };

  // A failed file-system call, or a path the safe join refused.
  static OpError fs(std::string path, IoError cause);
  static OpError fs(const std::filesystem::path& path, IoError cause);
  static OpError fs(const char* path, IoError cause) { return fs(std::string(path), std::move(cause)); }
  // A failed file-system call, from the current errno.
  static OpError fs_errno(const std::filesystem::path& path, int err);
  // Unreadable file content.
  static OpError parse(std::string path, std::string detail);
  static OpError parse(const std::filesystem::path& path, std::string detail);
  static OpError parse(const char* path, std::string detail) {
    return parse(std::string(path), std::move(detail));
  }
  // A failure of the derived index (SQLite's message for SQLite failures).
  static OpError index(std::string message);
  // A failure of query execution.
  static OpError search(std::string message);
  // A JSON encoding or decoding failure; the text is the JSON reader's message.
  static OpError serialization(std::string message);
  static OpError serialization(const json::DecodeError& err);
  // Everything else, notably failed validations inside operations.
  static OpError internal(std::string message);

  Kind kind() const { return kind_; }
  // Path of Fs and Parse; empty for the other kinds.
  const std::string& path() const { return path_; }
  // Detail of Parse, or the message of Index, Search, Serialization and Internal.
  const std::string& message() const { return message_; }
  // Cause of Fs; nullptr for the other kinds.
  const IoError* cause() const { return kind_ == Kind::Fs ? &cause_ : nullptr; }
  // The extended SQLite result code of the failure an `Index` or `Search` error reports, when
  // SQLite reported it; 0 otherwise. What a repair decides from, rather than whatever the
  // connection last met.
  int sqlite_code() const { return sqlite_code_; }
  // This error, carrying `code` as its SQLite result code.
  OpError with_sqlite_code(int code) && {
    sqlite_code_ = code;
    return std::move(*this);
  }

  // The display text, such as "filesystem error at {}: {}".
  std::string to_string() const;
  // {"path"} for Fs, {"path", "detail"} for Parse, {} otherwise.
  json::Value context() const;
  // The wire form {code, message, context}.
  json::Value to_value() const;
  // "FS", "PARSE", "INDEX", "SEARCH", "SERDE" or "INTERNAL".
  std::string_view code() const;

  // What the error says; the SQLite code behind it is not compared.
  friend bool operator==(const OpError& a, const OpError& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_ && a.message_ == b.message_ &&
           a.cause_ == b.cause_;
  }

 private:
  OpError(Kind kind, std::string path, std::string message, IoError cause = {})
      : kind_(kind), path_(std::move(path)), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string path_;
  std::string message_;
  IoError cause_;
  int sqlite_code_ = 0;
};

template <class T>
using Result = std::expected<T, OpError>;

// A Result carrying no value.
using Status = Result<void>;

// Text of a path for error messages and index keys: the lossless byte string on Linux.
std::string path_text(const std::filesystem::path& p);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::OpError> : fmt::formatter<std::string_view> {
  auto format(const corvane::OpError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
