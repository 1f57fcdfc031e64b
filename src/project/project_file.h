#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "common/uuid.h"

namespace corvane {

// The value kinds of a custom task field.
enum class CustomFieldKind { Text, Number, Date, Select, Checkbox };

extern const std::string_view kProjectFileDoc;
extern const std::string_view kCountersDoc;
extern const std::string_view kStatusDefDoc;
extern const std::string_view kCustomFieldDoc;

// Per-kind counters behind the short identifiers: the number of identifiers handed out so far.
struct Counters {
  std::uint64_t task = 0;
  std::uint64_t epic = 0;
  std::uint64_t sprint = 0;
  std::uint64_t milestone = 0;

  bool all_zero() const { return task == 0 && epic == 0 && sprint == 0 && milestone == 0; }

  template <class V>
  static void describe(V& v) {
    v.record("Counters", kCountersDoc);
    v.field("task", &Counters::task, record::Default{0});
    v.field("epic", &Counters::epic, record::Default{0});
    v.field("sprint", &Counters::sprint, record::Default{0});
    v.field("milestone", &Counters::milestone, record::Default{0});
  }

  friend bool operator==(const Counters&, const Counters&) = default;
};

// One status of the project's ordered workflow.
struct StatusDef {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> color;
  std::optional<std::string> icon;

  // The workflow used when a project defines none: todo, in-progress, blocked, done.
  static std::vector<StatusDef> canonical_four();
  // Compact JSON in declared order, absent members left out.
  std::string serialize() const;

  template <class V>
  static void describe(V& v) {
    v.record("StatusDef", kStatusDefDoc);
    v.field("id", &StatusDef::id,
            record::Doc{"Stable kebab-case slug written to frontmatter. The pinned anchors are\n"
                        "`todo` (first) and `done` (last)."});
    v.field("label", &StatusDef::label, record::SkipIfNone{},
            record::Doc{"User-facing label. `None` \u21d2 the frontend falls back to the localized\n"
                        "built-in name for the id."});
    v.field("color", &StatusDef::color, record::SkipIfNone{},
            record::Doc{"Swatch/hex colour. `None` \u21d2 built-in token for the id."});
    v.field("icon", &StatusDef::icon, record::SkipIfNone{},
            record::Doc{"Material icon name. `None` \u21d2 built-in icon for the id."});
  }

  friend bool operator==(const StatusDef&, const StatusDef&) = default;
};

// The definition of one custom task field.
struct CustomField {
  std::string id;
  std::string label;
  CustomFieldKind kind = CustomFieldKind::Text;
  std::vector<std::string> options;
  bool required = false;

  // Compact JSON with all five members in declared order.
  std::string serialize() const;

  template <class V>
  static void describe(V& v) {
    v.record("CustomField", kCustomFieldDoc);
    v.field("id", &CustomField::id);
    v.field("label", &CustomField::label);
    v.field("kind", &CustomField::kind);
    v.field("options", &CustomField::options, record::Default{record::EmptyArray{}});
    v.field("required", &CustomField::required, record::Default{false});
  }

  friend bool operator==(const CustomField&, const CustomField&) = default;
};

namespace project_file_detail {

// `settings` holds any JSON value and is null in a new project, so it is published as a free
// object or null: the schema must accept the file a fresh project writes.
struct SettingsCodec {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const json::Value& v) {
    return record::Codec<json::Value>::encode<J>(v);
  }
  static record::Decoded<json::Value> decode(const json::Node& n, const record::DecodeCtx&) {
    return json::to_value(n);
  }
  static json::Value schema(schema::Generator& g) {
    return schema::nullable(record::Codec<std::map<std::string, json::Value>>::schema(g));
  }
};

inline bool counters_all_zero(const Counters& c) { return c.all_zero(); }

}  // namespace project_file_detail

// The content of project.json.
struct ProjectFile {
  Uuid id;
  std::string name;
  Instant created_at;
  json::Value settings;
  std::vector<CustomField> custom_fields;
  std::vector<StatusDef> statuses;
  std::optional<std::string> image;
  Counters counters;
  std::uint32_t schema_version = 1;

  // The bytes of project.json: pretty JSON, two-space indent, no line break at the end.
  std::string serialize() const;
  // Reads project.json text; the error is the JSON reader's text with its position.
  static std::expected<ProjectFile, json::DecodeError> deserialize(std::string_view text);
  // A dynamic value with the same members and omissions as the file.
  json::Value to_value() const;

  template <class V>
  static void describe(V& v) {
    using P = ProjectFile;
    v.record("ProjectFile", kProjectFileDoc);
    v.field("id", &P::id);
    v.field("name", &P::name);
    v.field("created_at", &P::created_at);
    v.field("settings", &P::settings, record::As<project_file_detail::SettingsCodec>{},
            record::Default{record::EmptyObject{}});
    v.field("custom_fields", &P::custom_fields, record::Default{record::EmptyArray{}});
    v.field("statuses", &P::statuses, record::Default{record::EmptyArray{}},
            record::Doc{kStatusesDoc});
    v.field("image", &P::image, record::SkipIfNone{},
            record::Doc{"Project-relative path to the project's image/logo (forward-slash form,\n"
                        "e.g. \"assets/project-image.png\"). None \u21d2 fall back to initials/app "
                        "default."});
    v.field("counters", &P::counters, record::NotRequired{},
            record::SkipIf{&project_file_detail::counters_all_zero},
            record::Doc{"Monotonic per-kind sequence counters backing the short human-readable\n"
                        "element ids (`T-001`, `EPIC-003`, \u2026). Missing/empty in older files "
                        "\u2014\nadditive, so it does NOT bump the schema version (mirrors "
                        "`image`)."});
    v.field("schema_version", &P::schema_version, record::Default{1},
            record::Doc{"Schema version of the on-disk file. Missing in older files; load treats "
                        "it as `1`."});
  }

  static const std::string_view kStatusesDoc;

  friend bool operator==(const ProjectFile&, const ProjectFile&) = default;
};

}  // namespace corvane

namespace corvane::record {

template <>
struct EnumInfo<CustomFieldKind> {
  static constexpr std::string_view name = "CustomFieldKind";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<CustomFieldKind>, 5> entries{{
      {CustomFieldKind::Text, "text"},
      {CustomFieldKind::Number, "number"},
      {CustomFieldKind::Date, "date"},
      {CustomFieldKind::Select, "select"},
      {CustomFieldKind::Checkbox, "checkbox"},
  }};
};

// Read from a string only, with "string" as an older name of "text".
template <>
struct Codec<CustomFieldKind> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(CustomFieldKind v) {
    return J(std::string(enum_name(v)));
  }
  static Decoded<CustomFieldKind> decode(const Node& n, const DecodeCtx&);
  static std::string_view schema_name() { return "CustomFieldKind"; }
  static json::Value schema_body(schema::Generator&) { return enum_schema_body<CustomFieldKind>(); }
  static json::Value schema(schema::Generator& g) { return g.ref<CustomFieldKind>(); }
};

}  // namespace corvane::record
