/*
 * Converts project.json and its parts between structs and JSON, and holds the description texts
 * that the `describe` templates attach to them. The conversions go through the record layer, so
 * members, defaults and omissions are set in those templates rather than here. `Project::save`
 * writes what `ProjectFile::serialize` returns, and loading goes back through `deserialize`.
 */
#include "project/project_file.h"

namespace corvane {

const std::string_view kProjectFileDoc =
    "`project.json` v1 contract. The id and created_at are set at `Project::init` time and\n"
    "never updated. `settings` and `custom_fields` are opaque to T-005 \u2014 later tasks\n"
    "populate them.";

const std::string_view ProjectFile::kStatusesDoc =
    "Ordered task-status workflow for this project. The first entry is the\n"
    "\"not-started\" anchor (stable id `todo`) and the last is the \"done\" anchor\n"
    "(stable id `done`); both can be relabelled but never lose those ids.\n"
    "Empty (the default in older files) means \"use the canonical four\" \u2014\n"
    "resolved by [`corvane::Project::resolve_statuses`].";

// A counter can exceed the number of files: init seeds it with the highest number found, so a lone
// `T-007` gives 7.
const std::string_view kCountersDoc =
    "Per-kind sequence counters for short element ids. Each is the count of ids\n"
    "handed out so far for that kind; the next id is `counter + 1`. Starting from\n"
    "`0` means the first task is `T-001`. Every field defaults to `0`, so legacy\n"
    "files (which omit the block) load as all-zero.";

const std::string_view kStatusDefDoc =
    "One task status in the project's ordered workflow. Values land in\n"
    "`TaskMetadata.status` (the slug `id`) and are stored in the YAML frontmatter.\n"
    "`label`/`color`/`icon` are `None` for the built-in defaults, which the\n"
    "frontend localizes + themes from the canonical id.";

const std::string_view kCustomFieldDoc =
    "Typed custom field defined per project. Values land in\n"
    "`TaskMetadata::extra[field.id]` and are stored in the YAML frontmatter.";

// Order matters: `sample_workflow` inserts its extra status just before the last entry, which must
// stay `done`. Only ids are set, so the optional members are left out when serialized.
std::vector<StatusDef> StatusDef::canonical_four() {
  return {StatusDef{"todo"}, StatusDef{"in-progress"}, StatusDef{"blocked"}, StatusDef{"done"}};
}

std::string StatusDef::serialize() const { return json::to_compact(record::to_ordered(*this)); }

std::string CustomField::serialize() const { return json::to_compact(record::to_ordered(*this)); }

std::string ProjectFile::serialize() const { return json::to_pretty(record::to_ordered(*this)); }

// The error carries no file name; `read_project_json` adds the path.
std::expected<ProjectFile, json::DecodeError> ProjectFile::deserialize(std::string_view text) {
  return record::from_text<ProjectFile>(text);
}

json::Value ProjectFile::to_value() const { return record::to_value(*this); }

}  // namespace corvane

namespace corvane::record {

Decoded<CustomFieldKind> Codec<CustomFieldKind>::decode(const Node& n, const DecodeCtx&) {
  if (n.type != Node::Type::String) return std::unexpected(invalid_type(n, "a string"));
  // Not among the enum's entries, so without this line an older file using it would fail to load.
  // It is written back as "text".
  if (n.str == "string") return CustomFieldKind::Text;
  if (auto k = enum_from_name<CustomFieldKind>(n.str)) return *k;
  return std::unexpected(custom("unknown custom field kind: " + n.str, n));
}

}  // namespace corvane::record
