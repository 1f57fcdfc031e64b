/*
 * Builds the decoding errors, enumeration schemas and field lookups that the record codecs share,
 * and decodes UUIDs, instants and dates. Each error helper pairs its message with the end position
 * of the node it is given, and the caller wraps the result in std::unexpected. The three decoders
 * check the node type first, so a wrong JSON type and a malformed text give different messages.
 */
#include "common/record.h"

#include <fmt/format.h>

namespace corvane::record {

DecodeError invalid_type(const Node& n, std::string_view expected) {
  return DecodeError{
      fmt::format("invalid type: {}, expected {}", json::describe_unexpected(n), expected), n.end};
}

// For a node of an acceptable kind whose content does not fit, such as 300 or a negative number
// for a u8; invalid_type covers the wrong kind.
DecodeError invalid_value(const Node& n, std::string_view expected) {
  return DecodeError{
      fmt::format("invalid value: {}, expected {}", json::describe_unexpected(n), expected), n.end};
}

DecodeError invalid_length(std::size_t len, std::string_view expected, const Node& at) {
  return DecodeError{fmt::format("invalid length {}, expected {}", len, expected), at.end};
}

DecodeError missing_field(std::string_view key, const Node& at) {
  return DecodeError{fmt::format("missing field `{}`", key), at.end};
}

// The record decoder passes the value of the repeated member, so the position is that of the
// second occurrence; missing_field gets the whole object instead.
DecodeError duplicate_field(std::string_view key, const Node& at) {
  return DecodeError{fmt::format("duplicate field `{}`", key), at.end};
}

// The wording follows the number of names: "`a`", then "`a` or `b`", then "one of `a`, `b`, `c`".
DecodeError unknown_variant(std::string_view value, std::span<const std::string_view> names,
                            const Node& at) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return DecodeError{fmt::format("unknown variant `{}`, expected {}", value, expected), at.end};
}

DecodeError custom(std::string message, const Node& at) {
  return DecodeError{std::move(message), at.end};
}

// Once one name has a description, docs is read by the index of each name, so it must be at least
// as long as names. Undescribed names then share a single "enum" branch placed first: a, b and c
// with only b described give a branch for a and c, then a "const" branch for b.
json::Value enum_schema(std::span<const std::string_view> names,
                        std::span<const std::string_view> docs, std::string_view description) {
  json::Value s = json::Value::object();
  bool any_doc = false;
  for (auto d : docs) any_doc |= !d.empty();
  if (!any_doc) {
    s["type"] = "string";
    json::Value values = json::Value::array();
    for (auto n : names) values.push_back(std::string(n));
    s["enum"] = std::move(values);
  } else {
    json::Value branches = json::Value::array();
    json::Value plain = json::Value::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (docs[i].empty()) plain.push_back(std::string(names[i]));
    }
    if (!plain.empty()) {
      json::Value b = json::Value::object();
      b["type"] = "string";
      b["enum"] = std::move(plain);
      branches.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (docs[i].empty()) continue;
      json::Value b = json::Value::object();
      b["type"] = "string";
      b["const"] = std::string(names[i]);
      b["description"] = std::string(docs[i]);
      branches.push_back(std::move(b));
    }
    s["oneOf"] = std::move(branches);
  }
  if (!description.empty()) s["description"] = std::string(description);
  return s;
}

Decoded<Uuid> Codec<Uuid>::decode(const Node& n, const DecodeCtx&) {
  if (n.type != Node::Type::String) return std::unexpected(invalid_type(n, "a formatted UUID string"));
  auto u = Uuid::parse(n.str);
  if (!u) return std::unexpected(custom(fmt::format("UUID parsing failed: {}", u.error()), n));
  return *u;
}

Decoded<Instant> Codec<Instant>::decode(const Node& n, const DecodeCtx&) {
  if (n.type != Node::Type::String) {
    return std::unexpected(invalid_type(n, "a formatted date and time string"));
  }
  auto t = Instant::parse_rfc3339(n.str);
  if (!t) return std::unexpected(custom(t.error(), n));
  return *t;
}

Decoded<Date> Codec<Date>::decode(const Node& n, const DecodeCtx&) {
  if (n.type != Node::Type::String) return std::unexpected(invalid_type(n, "a formatted date string"));
  auto d = Date::parse(n.str);
  if (!d) return std::unexpected(custom(d.error(), n));
  return *d;
}

namespace detail {

// Call it after the last field is added, since the text fixes the field count, optional fields
// included.
RecordMeta finish_meta(RecordMeta meta) {
  meta.expecting = fmt::format("struct {}", meta.name);
  meta.expecting_len = fmt::format("struct {} with {} element{}", meta.name, meta.fields.size(),
                                   meta.fields.size() == 1 ? "" : "s");
  return meta;
}

// The index is the field's place in describe order, which DecodeFieldVisitor counts through to
// find the same member. The record decoder skips a key that gives -1, so unknown members are
// ignored.
int find_field(const RecordMeta& m, std::string_view key) {
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    if (m.fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail
}  // namespace corvane::record
