#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "common/record.h"

namespace corvane {

// The identifier of a task, epic, sprint or milestone; also the stem of its file name.
class EntityId {
 public:
  EntityId() = default;
  // Holds the text unchecked: identifiers read from JSON are taken as they are.
  explicit EntityId(std::string text) : text_(std::move(text)) {}

  // Checks the identifier rules; a refusal is Internal "invalid id: {reason}".
  [[nodiscard]] static Result<EntityId> parse(std::string_view text);
  // The reason text refuses the identifier, or empty when it is valid.
  static std::string_view check(std::string_view text);

  const std::string& str() const { return text_; }

  friend auto operator<=>(const EntityId&, const EntityId&) = default;
  friend bool operator==(const EntityId&, const EntityId&) = default;

 private:
  std::string text_;
};

// Longest identifier, in Unicode scalar values.
inline constexpr std::size_t kMaxEntityIdChars = 64;

// The kinds of counter identifiers and their prefixes.
enum class EntityKind { Task, Epic, Sprint, Milestone };

std::string_view entity_prefix(EntityKind kind);
// The directory below the project root that holds the kind's files.
std::string_view entity_dir(EntityKind kind);
// "{prefix}-{:03}": the identifier of a counter value after its increment.
EntityId format_entity_id(EntityKind kind, std::uint64_t counter);

}  // namespace corvane

namespace corvane::record {

// An identifier is written as its bare string; reading from JSON takes any string unchecked.
template <>
struct Codec<EntityId> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const EntityId& v) {
    return J(v.str());
  }
  static Decoded<EntityId> decode(const Node& n, const DecodeCtx& ctx) {
    auto s = Codec<std::string>::decode(n, ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    return EntityId(std::move(*s));
  }
  static std::string_view schema_name() { return "EntityId"; }
  static json::Value schema_body(schema::Generator&);
  static json::Value schema(schema::Generator& g) { return g.ref<EntityId>(); }
};

}  // namespace corvane::record

template <>
struct fmt::formatter<corvane::EntityId> : fmt::formatter<std::string_view> {
  auto format(const corvane::EntityId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
