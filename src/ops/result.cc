/*
 * Turns the outcome of a call into compact JSON, a dynamic value, pretty text or a debug notation,
 * and reads the compact JSON back. The runner stores and hashes the compact bytes under an
 * idempotency key, and a replay passes them to deserialize. Reading back goes in two steps:
 * decode_result separates the "kind" tag from the rest, then read_variant builds the variant the
 * tag names. The writers and the reader spell member names separately, so a renamed member must be
 * changed in all of them.
 */
#include "ops/result.h"

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/record_writer.h"

namespace corvane {
namespace {

using json::Node;
using record::Decoded;

// The tags that decode_result lets through. A name added here without its own branch in
// read_variant would be read as a preview.
constexpr std::string_view kVariantNames[] = {"read", "mutating", "preview"};

// Keeps an absent text apart from an empty one: the first gives None, the second Some(...) around
// an empty quoted string.
std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + json::debug_quote(*s) + ")";
}

// Gives the capitalised names of the debug notation, not the lower-case ones of the JSON. Without
// a default case, a compiler can warn when an enumerator is added; a value outside the enum gives
// empty text.
std::string_view kind_debug(PreviewKind k) {
  switch (k) {
    case PreviewKind::Create: return "Create";
    case PreviewKind::Update: return "Update";
    case PreviewKind::Delete: return "Delete";
  }
  return {};
}

// Reads the fields of one variant, given as members of an object (tag removed) or as the
// elements after the tag of an array.
Decoded<OperationResult> read_variant(std::string_view tag, const Node& whole,
                                      const std::vector<const Node*>& items,
                                      const std::vector<std::pair<std::string_view, const Node*>>& members,
                                      bool array_form) {
  // Scans to the end instead of stopping at the first match, so that a repeated key is caught.
  // {"kind":"read","output":1,"output":2} fails as a duplicate, while
  // {"kind":"read","output":1,"x":2} reads as output 1, since a member nobody asks for is passed
  // over.
  auto field = [&](std::string_view key) -> std::expected<const Node*, json::DecodeError> {
    const Node* found = nullptr;
    for (const auto& [k, v] : members) {
      if (k != key) continue;
      if (found != nullptr) return std::unexpected(record::duplicate_field(key, *v));
      found = v;
    }
    if (found == nullptr) return std::unexpected(record::missing_field(key, whole));
    return found;
  };
  // Returns the error, or nothing when the count fits. The tag is not counted: ["read"] is
  // reported as length 0 where 1 is expected.
  auto want_items = [&](std::size_t n, std::string_view expecting) -> std::optional<json::DecodeError> {
    if (items.size() != n) return record::invalid_length(items.size(), expecting, whole);
    return std::nullopt;
  };

  if (tag == "read") {
    const Node* out = nullptr;
    if (array_form) {
      if (auto e = want_items(1, "struct variant OperationResult::Read with 1 element")) {
        return std::unexpected(*e);
      }
      out = items[0];
    } else {
      auto f = field("output");
      if (!f) return std::unexpected(f.error());
      out = *f;
    }
    return OperationResult(OperationResult::Read{json::to_value(*out)});
  }
  if (tag == "mutating") {
    const Node* out = nullptr;
    const Node* id = nullptr;
    if (array_form) {
      if (auto e = want_items(2, "struct variant OperationResult::Mutating with 2 elements")) {
        return std::unexpected(*e);
      }
      // The array form goes by position, in declared order: the tag, the output, then the audit
      // id.
      out = items[0];
      id = items[1];
    } else {
      auto f = field("output");
      if (!f) return std::unexpected(f.error());
      out = *f;
      auto g = field("audit_id");
      if (!g) return std::unexpected(g.error());
      id = *g;
    }
    // Checked for both forms, since the nodes above were picked without a look at their type. The
    // output needs no such check because it may be any JSON value.
    if (id->type != Node::Type::String) return std::unexpected(record::invalid_type(*id, "a string"));
    return OperationResult(OperationResult::Mutating{json::to_value(*out), id->str});
  }
  // The caller has admitted three tags and two have returned above, so what is left is "preview".
  const Node* changes = nullptr;
  if (array_form) {
    if (auto e = want_items(1, "struct OperationPreview with 1 element")) return std::unexpected(*e);
    changes = items[0];
  } else {
    auto f = field("changes");
    if (!f) return std::unexpected(f.error());
    changes = *f;
  }
  auto list = record::Codec<std::vector<PreviewChange>>::decode(*changes, record::DecodeCtx{true});
  if (!list) return std::unexpected(list.error());
  return OperationResult(OperationPreview{std::move(*list)});
}

// Collects pointers into the parsed tree, so the tree must outlive this call. The tag may stand
// anywhere among an object's members but must be the first element of an array.
Decoded<OperationResult> decode_result(const Node& n) {
  const Node* tag_node = nullptr;
  std::vector<const Node*> items;
  std::vector<std::pair<std::string_view, const Node*>> members;
  bool array_form = false;
  if (n.type == Node::Type::Object) {
    for (const auto& [k, v] : n.members) {
      if (k == "kind") {
        if (tag_node != nullptr) return std::unexpected(record::duplicate_field("kind", v));
        tag_node = &v;
      } else {
        members.emplace_back(k, &v);
      }
    }
    if (tag_node == nullptr) return std::unexpected(record::missing_field("kind", n));
  } else if (n.type == Node::Type::Array) {
    array_form = true;
    // Must come before the access to element 0 below.
    if (n.items.empty()) return std::unexpected(record::missing_field("kind", n));
    tag_node = &n.items[0];
    for (std::size_t i = 1; i < n.items.size(); ++i) items.push_back(&n.items[i]);
  } else {
    return std::unexpected(record::invalid_type(n, "internally tagged enum OperationResult"));
  }
  if (tag_node->type != Node::Type::String) {
    return std::unexpected(record::invalid_type(*tag_node, "variant identifier"));
  }
  const std::string& tag = tag_node->str;
  bool known = false;
  for (auto name : kVariantNames) known = known || name == tag;
  // An unknown tag is refused before the payload is looked at, so it is reported ahead of any
  // missing or malformed field.
  if (!known) return std::unexpected(record::unknown_variant(tag, kVariantNames, *tag_node));
  return read_variant(tag, n, items, members, array_form);
}

}  // namespace

// Leaves out "kind", which OperationResult::to_json_value adds.
json::Value OperationPreview::to_json_value() const {
  json::Value v = json::Value::object();
  v["changes"] = record::Codec<std::vector<PreviewChange>>::encode<json::Value>(changes);
  return v;
}

// The ordered object writes members in the order they are set here, so moving a line changes the
// bytes and their hash. A Read holding 5 gives {"kind":"read","output":5}.
std::string OperationResult::to_json_bytes() const {
  json::Ordered o = json::Ordered::object();
  if (const Read* r = read()) {
    o["kind"] = "read";
    o["output"] = json::to_ordered(r->output);
  } else if (const Mutating* m = mutating()) {
    o["kind"] = "mutating";
    o["output"] = json::to_ordered(m->output);
    o["audit_id"] = m->audit_id;
  } else {
    o["kind"] = "preview";
    // The pointer is not null here: the two other alternatives have been ruled out.
    o["changes"] = record::Codec<std::vector<PreviewChange>>::encode<json::Ordered>(preview()->changes);
  }
  return json::to_compact(o);
}

json::Value OperationResult::to_json_value() const {
  json::Value v = json::Value::object();
  if (const Read* r = read()) {
    v["kind"] = "read";
    v["output"] = r->output;
  } else if (const Mutating* m = mutating()) {
    v["kind"] = "mutating";
    v["output"] = m->output;
    v["audit_id"] = m->audit_id;
  } else {
    v = preview()->to_json_value();
    // Set after the assignment above, which replaces the whole object and would drop a tag set
    // earlier.
    v["kind"] = "preview";
  }
  return v;
}

void OperationResult::write_pretty(json::PrettyWriter& w) const {
  // The members in the ascending order of their keys, as the dynamic value holds them.
  w.begin_object();
  if (const Read* r = read()) {
    w.key("kind");
    w.string("read");
    w.key("output");
    w.value(r->output);
  } else if (const Mutating* m = mutating()) {
    // The order is spelled out by hand, so a new member has to be put in its sorted place:
    // "audit_id" before "kind" before "output", and for a preview "changes" before "kind".
    w.key("audit_id");
    w.string(m->audit_id);
    w.key("kind");
    w.string("mutating");
    w.key("output");
    w.value(m->output);
  } else {
    w.key("changes");
    record::write_pretty(w, preview()->changes);
    w.key("kind");
    w.string("preview");
  }
  w.end_object();
}

// The parsed tree lives only during this call; the result holds its own values. Malformed JSON and
// a wrong structure come back as the same error type.
std::expected<OperationResult, json::DecodeError> OperationResult::deserialize(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return decode_result(*node);
}

// Doubled braces in the formats stand for single ones in the text. A preview without changes gives
// Preview(OperationPreview { changes: [] }).
std::string OperationResult::fmt_debug() const {
  if (const Read* r = read()) return fmt::format("Read {{ output: {} }}", json::debug_text(r->output));
  if (const Mutating* m = mutating()) {
    return fmt::format("Mutating {{ output: {}, audit_id: {} }}", json::debug_text(m->output),
                       json::debug_quote(m->audit_id));
  }
  std::string changes;
  for (const auto& c : preview()->changes) {
    // The text is empty only before the first change, as an appended change is never empty, so
    // this puts commas between changes and none at the ends.
    if (!changes.empty()) changes += ", ";
    changes += fmt::format("PreviewChange {{ path: {}, kind: {}, before: {}, after: {} }}",
                           json::debug_quote(c.path), kind_debug(c.kind), debug_optional(c.before),
                           debug_optional(c.after));
  }
  return fmt::format("Preview(OperationPreview {{ changes: [{}] }})", changes);
}

}  // namespace corvane
