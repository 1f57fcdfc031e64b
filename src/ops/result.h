#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace corvane::json {
class PrettyWriter;
}  // namespace corvane::json

namespace corvane {

// What a previewed call would do to one file or folder.
enum class PreviewKind { Create, Update, Delete };

// One planned change of a preview.
struct PreviewChange {
  std::string path;
  PreviewKind kind = PreviewKind::Create;
  std::optional<std::string> before;
  std::optional<std::string> after;

  template <class V>
  static void describe(V& v) {
    v.record("PreviewChange");
    v.field("path", &PreviewChange::path);
    v.field("kind", &PreviewChange::kind);
    v.field("before", &PreviewChange::before, record::RequiredInArray{});
    v.field("after", &PreviewChange::after, record::RequiredInArray{});
  }

  friend bool operator==(const PreviewChange&, const PreviewChange&) = default;
};

// The file changes a call would make.
struct OperationPreview {
  std::vector<PreviewChange> changes;

  // {"changes": [...]} with every change's four members.
  json::Value to_json_value() const;

  template <class V>
  static void describe(V& v) {
    v.record("OperationPreview");
    v.field("changes", &OperationPreview::changes);
  }

  friend bool operator==(const OperationPreview&, const OperationPreview&) = default;
};

// The outcome of one call through the runner.
class OperationResult {
 public:
  struct Read {
    json::Value output;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Mutating {
    json::Value output;
    std::string audit_id;
    friend bool operator==(const Mutating&, const Mutating&) = default;
  };
  using Preview = OperationPreview;

  OperationResult(Read r) : v_(std::move(r)) {}
  OperationResult(Mutating m) : v_(std::move(m)) {}
  OperationResult(Preview p) : v_(std::move(p)) {}

  const Read* read() const { return std::get_if<Read>(&v_); }
  const Mutating* mutating() const { return std::get_if<Mutating>(&v_); }
  // Non-const, so that a caller done with the result can move its output out.
  Read* read() { return std::get_if<Read>(&v_); }
  Mutating* mutating() { return std::get_if<Mutating>(&v_); }
  const Preview* preview() const { return std::get_if<Preview>(&v_); }

  // Compact JSON with "kind" first, then the variant's fields in declared order.
  std::string to_json_bytes() const;
  // The same members in a dynamic object (keys sorted).
  json::Value to_json_value() const;
  // The pretty text of to_json_value(), written in the writer's current place without building
  // that value.
  void write_pretty(json::PrettyWriter& w) const;
  // Reads the compact form back (also the array form and members in any order).
  static std::expected<OperationResult, json::DecodeError> deserialize(std::string_view text);
  // A field-by-field structure notation for error messages.
  std::string fmt_debug() const;

  friend bool operator==(const OperationResult&, const OperationResult&) = default;

 private:
  std::variant<Read, Mutating, Preview> v_;
};

}  // namespace corvane

namespace corvane::record {

template <>
struct EnumInfo<PreviewKind> {
  static constexpr std::string_view name = "PreviewKind";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<PreviewKind>, 3> entries{{
      {PreviewKind::Create, "create"},
      {PreviewKind::Update, "update"},
      {PreviewKind::Delete, "delete"},
  }};
};

// A kind is also read from {"update": {}}.
template <>
struct Codec<PreviewKind> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(PreviewKind v) {
    return J(std::string(enum_name(v)));
  }
  static Decoded<PreviewKind> decode(const Node& n, const DecodeCtx&) {
    return decode_enum<PreviewKind>(n, /*unit_as_empty_object=*/true);
  }
  static std::string_view schema_name() { return EnumInfo<PreviewKind>::name; }
  static json::Value schema_body(schema::Generator&) { return enum_schema_body<PreviewKind>(); }
  static json::Value schema(schema::Generator& g) { return g.ref<PreviewKind>(); }
};

}  // namespace corvane::record
