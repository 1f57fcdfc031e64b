/*
 * Validates and builds entity identifiers, and maps each entity kind to its prefix and directory.
 * `parse` accepts only text that `check` passes, while `format_entity_id` joins a kind's prefix to
 * a counter and skips the check. The schema describes a bare string and states none of the limits.
 */
#include "parser/entity_id.h"

#include "common/unicode.h"

namespace corvane {

std::string_view EntityId::check(std::string_view text) {
  // Has to come before `front()` below, which is undefined on an empty view.
  if (text.empty()) return "id must not be empty";
  // Counts scalar values, not bytes: 64 two-byte letters pass here and are refused by the
  // character loop instead.
  if (unicode::scalar_count(text) > kMaxEntityIdChars) return "id must be at most 64 characters";
  // The loop would refuse a dot too; testing it here gives the leading one its own reason.
  if (text.front() == '.') return "id must not start with '.'";
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "id may only contain letters, digits, '-' and '_'";
  }
  return {};
}

Result<EntityId> EntityId::parse(std::string_view text) {
  if (auto reason = check(text); !reason.empty()) {
    return std::unexpected(OpError::internal(fmt::format("invalid id: {}", reason)));
  }
  return EntityId(std::string(text));
}

std::string_view entity_prefix(EntityKind kind) {
  switch (kind) {
    case EntityKind::Task: return "T";
    case EntityKind::Epic: return "EPIC";
    case EntityKind::Sprint: return "SP";
    case EntityKind::Milestone: return "MS";
  }
  return {};
}

std::string_view entity_dir(EntityKind kind) {
  switch (kind) {
    case EntityKind::Task: return "tasks";
    case EntityKind::Epic: return "epics";
    case EntityKind::Sprint: return "sprints";
    case EntityKind::Milestone: return "milestones";
  }
  return {};
}

EntityId format_entity_id(EntityKind kind, std::uint64_t counter) {
  // Three digits are a minimum width: task 7 gives "T-007" and task 1000 gives "T-1000", which
  // sorts before "T-999" as text.
  return EntityId(fmt::format("{}-{:03}", entity_prefix(kind), counter));
}

}  // namespace corvane

namespace corvane::record {

json::Value Codec<EntityId>::schema_body(schema::Generator&) {
  json::Value s = json::Value::object();
  s["type"] = "string";
  s["description"] =
      "A task / epic / sprint / milestone identifier.\n\n"
      "Serialised as a bare string, byte-identical to the legacy UUID-string\n"
      "representation. Its display text is the bare string too, so file names\n"
      "formed as `{id}.md` stay unchanged.";
  return s;
}

}  // namespace corvane::record
