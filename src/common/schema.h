#pragma once

#include <map>
#include <string>
#include <string_view>
#include <typeindex>

#include "common/json.h"

namespace corvane::record {
template <class T, class Enable>
struct Codec;
}  // namespace corvane::record

namespace corvane::schema {

// The meta-schema every published schema declares.
inline constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// Gathers the definitions of the named types that one root schema refers to. A fresh generator is
// used for every root, so definitions never leak from one root into another.
class Generator {
 public:
  // The property schema form of T: written in place for built-in value forms, a reference for
  // named types (whose definition is stored on first use).
  template <class T>
  json::Value subschema() {
    return record::Codec<T, void>::schema(*this);
  }

  // A reference to the named type T, storing its definition on first use.
  template <class T>
  json::Value ref() {
    using C = record::Codec<T, void>;
    const std::string name(C::schema_name());
    auto [it, inserted] = seen_.emplace(std::type_index(typeid(T)), name);
    if (inserted) {
      // Store a placeholder first so that a type referring to itself does not recurse forever.
      defs_[name] = json::Value::object();
      defs_[name] = C::schema_body(*this);
    }
    return reference(name);
  }

  bool has_defs() const { return !defs_.empty(); }
  json::Value take_defs() { return std::move(defs_); }

  static json::Value reference(std::string_view name);

 private:
  std::map<std::type_index, std::string> seen_;
  json::Value defs_ = json::Value::object();
};

// Adds "null" to a schema: a single "type" becomes [type, "null"], a reference becomes an "anyOf"
// of the reference and {"type": "null"}; the any-value schema (true) stays as it is.
json::Value nullable(json::Value s);

// Adds a description (when not empty) and a default (when given) beside "type", "$ref" or "anyOf".
json::Value annotate(json::Value s, std::string_view description, const json::Value* default_value);

// The root schema of a type: its own schema object plus "title", "$schema" and "$defs".
json::Value make_root(json::Value body, std::string_view title, Generator& gen);

// The root schema of T, built with a fresh generator.
template <class T>
json::Value root_schema() {
  Generator gen;
  using C = record::Codec<T, void>;
  json::Value body = C::schema_body(gen);
  return make_root(std::move(body), C::schema_name(), gen);
}

}  // namespace corvane::schema
