/*
 * Shapes JSON Schema fragments and assembles them into a root document. Fragments are taken by
 * value, reworked and returned, so nullable and annotate can be chained. The body must be built
 * with the same generator before make_root runs, since building it gathers the definitions its
 * references point to.
 */
#include "common/schema.h"

namespace corvane::schema {

json::Value Generator::reference(std::string_view name) {
  json::Value r = json::Value::object();
  r["$ref"] = "#/$defs/" + std::string(name);
  return r;
}

json::Value nullable(json::Value s) {
  if (s.is_boolean()) return s;
  if (s.contains("$ref")) {
    json::Value ref = json::Value::object();
    ref["$ref"] = s["$ref"];
    // Moves only the reference into the branch; siblings such as a description stay beside
    // "anyOf".
    s.erase("$ref");
    json::Value null_branch = json::Value::object();
    null_branch["type"] = "null";
    s["anyOf"] = json::Value::array({std::move(ref), std::move(null_branch)});
    return s;
  }
  if (auto it = s.find("type"); it != s.end() && it->is_string()) {
    *it = json::Value::array({*it, "null"});
  }
  return s;
}

json::Value annotate(json::Value s, std::string_view description,
                     const json::Value* default_value) {
  if (description.empty() && default_value == nullptr) return s;
  // A boolean cannot hold keywords, so true becomes {} and false becomes {"not": {}}, which accept
  // the same values.
  if (s.is_boolean()) s = s.get<bool>() ? json::Value::object() : json::Value{{"not", json::Value::object()}};
  if (!description.empty()) s["description"] = std::string(description);
  if (default_value != nullptr) s["default"] = *default_value;
  return s;
}

json::Value make_root(json::Value body, std::string_view title, Generator& gen) {
  if (body.is_boolean()) {
    body = body.get<bool>() ? json::Value::object() : json::Value{{"not", json::Value::object()}};
  }
  // A title already in the body wins over the argument.
  if (!body.contains("title")) body["title"] = std::string(title);
  body["$schema"] = std::string(kDialect);
  // Moves the definitions out of gen, leaving it spent.
  if (gen.has_defs()) body["$defs"] = gen.take_defs();
  return body;
}

}  // namespace corvane::schema
