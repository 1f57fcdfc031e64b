/*
 * Builds errors of six kinds and turns them into text, a short code and a JSON object. The
 * factories decide which parts are filled: Fs carries a path and an I/O cause, Parse a path and a
 * message, the others a message alone. to_string and context read only the parts that belong to
 * the kind, so a new kind needs a case in both switches and perhaps in context.
 */
#include "store/error.h"

#include "common/json.h"
#include "common/unicode.h"

namespace corvane {

OpError OpError::fs(std::string path, IoError cause) {
  return OpError(Kind::Fs, std::move(path), {}, std::move(cause));
}

// path_text returns a std::string, so the call picks the string overload above instead of
// recursing.
OpError OpError::fs(const std::filesystem::path& path, IoError cause) {
  return fs(path_text(path), std::move(cause));
}

// err is passed by value, so a change to errno while the path is converted does not affect the
// cause.
OpError OpError::fs_errno(const std::filesystem::path& path, int err) {
  return fs(path_text(path), IoError::from_errno(err));
}

OpError OpError::parse(std::string path, std::string detail) {
  return OpError(Kind::Parse, std::move(path), std::move(detail));
}

OpError OpError::parse(const std::filesystem::path& path, std::string detail) {
  return parse(path_text(path), std::move(detail));
}

OpError OpError::index(std::string message) { return OpError(Kind::Index, {}, std::move(message)); }

OpError OpError::search(std::string message) {
  return OpError(Kind::Search, {}, std::move(message));
}

OpError OpError::serialization(std::string message) {
  return OpError(Kind::Serialization, {}, std::move(message));
}

OpError OpError::serialization(const json::DecodeError& err) { return serialization(err.to_string()); }

OpError OpError::internal(std::string message) {
  return OpError(Kind::Internal, {}, std::move(message));
}

std::string OpError::to_string() const {
  switch (kind_) {
    case Kind::Fs: return fmt::format("filesystem error at {}: {}", path_, cause_.text);
    case Kind::Parse: return fmt::format("parse error in {}: {}", path_, message_);
    case Kind::Index: return fmt::format("index error: {}", message_);
    case Kind::Search: return fmt::format("search error: {}", message_);
    case Kind::Serialization: return fmt::format("serialization error: {}", message_);
    case Kind::Internal: return fmt::format("internal error: {}", message_);
  }
  return {};
}

// The views point at string literals and stay valid after the error is gone.
std::string_view OpError::code() const {
  switch (kind_) {
    case Kind::Fs: return "FS";
    case Kind::Parse: return "PARSE";
    case Kind::Index: return "INDEX";
    case Kind::Search: return "SEARCH";
    case Kind::Serialization: return "SERDE";
    case Kind::Internal: return "INTERNAL";
  }
  return {};
}

// Kinds without a path give an empty object, not null; the Fs cause appears only in the message.
json::Value OpError::context() const {
  json::Value ctx = json::Value::object();
  if (kind_ == Kind::Fs) {
    ctx["path"] = path_;
  } else if (kind_ == Kind::Parse) {
    ctx["path"] = path_;
    ctx["detail"] = message_;
  }
  return ctx;
}

json::Value OpError::to_value() const {
  json::Value v = json::Value::object();
  v["code"] = code();
  v["message"] = to_string();
  v["context"] = context();
  return v;
}

std::string path_text(const std::filesystem::path& p) { return unicode::lossy_utf8(p.native()); }

}  // namespace corvane
