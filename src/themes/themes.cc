#include "themes/themes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <span>

#include "common/diag.h"
#include "common/record.h"
#include "common/unicode.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"
#include "templates/embedded.h"

namespace corvane::themes {

namespace fs = std::filesystem;

namespace {

using json::DecodeError;
using json::Node;

template <class T>
using Decoded = std::expected<T, DecodeError>;

constexpr std::string_view kBuiltinTarget = "corvane_lib::themes::builtin";
constexpr std::string_view kFsTarget = "corvane_lib::themes::fs";

// One strict record: its name in messages and its field names in declared order.
struct Shape {
  std::string_view name;  // "struct ThemeManifest"
  std::span<const std::string_view> fields;
};

constexpr std::array<std::string_view, 9> kManifestFields{
    "$schema", "id", "name", "author", "version", "base", "tokens", "motion", "radii"};
constexpr std::array<std::string_view, 1> kMotionFields{"multiplier"};
constexpr std::array<std::string_view, 4> kRadiiFields{"sm", "md", "lg", "xl"};
constexpr std::array<std::string_view, 2> kBaseNames{"dark", "light"};

DecodeError unknown_field(std::string_view key, const Shape& shape, const Node& at) {
  std::string expected;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", shape.fields[i]);
  }
  const std::string_view lead = shape.fields.size() == 1 ? "" : "one of ";
  return record::custom(fmt::format("unknown field `{}`, expected {}{}", key, lead, expected), at);
}

// The members of a strict record by field index: an object with no unknown or repeated field,
// or an array of the values in declared order. Null members are kept (as null) for the caller.
Decoded<std::vector<const Node*>> record_members(const Node& n, const Shape& shape,
                                                 std::size_t required_in_array) {
  std::vector<const Node*> out(shape.fields.size(), nullptr);
  if (n.type == Node::Type::Object) {
    for (const auto& [key, value] : n.members) {
      const auto it = std::find(shape.fields.begin(), shape.fields.end(), key);
      if (it == shape.fields.end()) return std::unexpected(unknown_field(key, shape, value));
      const auto k = static_cast<std::size_t>(it - shape.fields.begin());
      if (out[k] != nullptr) return std::unexpected(record::duplicate_field(key, value));
      out[k] = &value;
    }
    return out;
  }
  if (n.type == Node::Type::Array) {
    if (n.items.size() < required_in_array) {
      return std::unexpected(record::invalid_length(
          n.items.size(),
          fmt::format("{} with {} element{}", shape.name, shape.fields.size(),
                      shape.fields.size() == 1 ? "" : "s"),
          n));
    }
    if (n.items.size() > shape.fields.size()) {
      return std::unexpected(record::custom("trailing characters", n.items[shape.fields.size()]));
    }
    for (std::size_t k = 0; k < n.items.size(); ++k) out[k] = &n.items[k];
    return out;
  }
  return std::unexpected(record::invalid_type(n, shape.name));
}

bool absent(const Node* n) { return n == nullptr || n->is_null(); }

Decoded<std::string> string_of(const Node& n) {
  if (n.type != Node::Type::String) return std::unexpected(record::invalid_type(n, "a string"));
  return n.str;
}

Decoded<std::optional<std::string>> optional_string(const Node* n) {
  if (absent(n)) return std::optional<std::string>{};
  auto s = string_of(*n);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// A number as a 32-bit float, rounding to nearest; beyond the float range it is infinite.
Decoded<std::optional<float>> optional_f32(const Node* n) {
  if (absent(n)) return std::optional<float>{};
  double d = 0;
  switch (n->type) {
    case Node::Type::Float: d = n->real; break;
    case Node::Type::UInt: d = static_cast<double>(n->uint); break;
    case Node::Type::Int: d = static_cast<double>(n->sint); break;
    default: return std::unexpected(record::invalid_type(*n, "f32"));
  }
  // Halfway between the largest float and the next power of two: from there on rounding gives
  // infinity (a plain cast would be undefined).
  constexpr double kOverflow = 3.4028235677973366e38;
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
    return std::optional<float>(std::copysign(std::numeric_limits<float>::infinity(), d));
  }
  return std::optional<float>(static_cast<float>(d));
}

Decoded<ThemeBase> base_of(const Node& n) {
  const std::string* text = nullptr;
  if (n.type == Node::Type::String) {
    text = &n.str;
  } else if (n.type == Node::Type::Object && n.members.size() == 1 &&
             n.members[0].second.is_null()) {
    // An enumeration value may also come as a map whose only key is the value, with null.
    text = &n.members[0].first;
  } else {
    return std::unexpected(record::invalid_type(n, "string or map"));
  }
  for (std::size_t k = 0; k < kBaseNames.size(); ++k) {
    if (*text == kBaseNames[k]) return static_cast<ThemeBase>(k);
  }
  return std::unexpected(record::unknown_variant(*text, kBaseNames, n));
}

Decoded<std::map<std::string, std::string>> tokens_of(const Node& n) {
  if (n.type != Node::Type::Object) return std::unexpected(record::invalid_type(n, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : n.members) {
    auto s = string_of(value);
    if (!s) return std::unexpected(std::move(s.error()));
    out[key] = std::move(*s);  // a repeated name keeps the later value
  }
  return out;
}

Decoded<ThemeMotion> motion_of(const Node& n) {
  auto m = record_members(n, Shape{"struct ThemeMotion", kMotionFields}, 0);
  if (!m) return std::unexpected(std::move(m.error()));
  auto multiplier = optional_f32((*m)[0]);
  if (!multiplier) return std::unexpected(std::move(multiplier.error()));
  return ThemeMotion{*multiplier};
}

Decoded<ThemeRadii> radii_of(const Node& n) {
  auto m = record_members(n, Shape{"struct ThemeRadii", kRadiiFields}, 0);
  if (!m) return std::unexpected(std::move(m.error()));
  std::array<std::optional<float>, 4> v;
  for (std::size_t k = 0; k < v.size(); ++k) {
    auto f = optional_f32((*m)[k]);
    if (!f) return std::unexpected(std::move(f.error()));
    v[k] = *f;
  }
  return ThemeRadii{v[0], v[1], v[2], v[3]};
}

json::Value f32_value(float f) {
  if (!std::isfinite(f)) return json::Value(nullptr);
  return json::Value(static_cast<double>(f));
}

bool by_name(const ThemeSummary& a, const ThemeSummary& b) {
  // Equal names order by id so that the list is the same on every call.
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

// Every readable "*.json" file of <root>/.corvane/themes as text, in listing order; nothing when
// the folder does not exist. A folder or file that a link leads out of the project is not read: a
// cloned repository could carry one, and another process could swap one in meanwhile.
Result<std::vector<std::pair<fs::path, std::string>>> theme_files(const store::RootDir& root) {
  const fs::path dir = root.path() / ".corvane" / "themes";
  std::vector<std::pair<fs::path, std::string>> out;
  auto listed = store::list_folder(root, dir);
  if (!listed) {
    // No folder there, or one leading out of the project: no project themes. Something that is
    // there but cannot be listed is an error.
    const IoError* cause = listed.error().cause();
    if (cause == nullptr) return std::unexpected(std::move(listed.error()));
    if (store::is_escape(listed.error())) return out;
    if ((cause->code == ENOENT || cause->code == ENOTDIR || cause->code == ELOOP) &&
        !store::exists_in(root, dir)) {
      return out;
    }
    return std::unexpected(std::move(listed.error()));
  }
  for (const store::FolderEntry& entry : *listed) {
    const fs::path path = dir / entry.name;
    if (path.extension() != ".json") continue;
    auto text = store::read_text(root, path);
    if (!text) continue;  // an entry that cannot be read ends nothing but itself
    out.emplace_back(path, std::move(*text));
  }
  return out;
}

ThemeSummary summary_of(const ThemeManifest& m, bool builtin) {
  return ThemeSummary{m.id, m.name, m.base, builtin};
}

}  // namespace

std::string_view base_name(ThemeBase base) { return kBaseNames[static_cast<std::size_t>(base)]; }

std::expected<ThemeManifest, DecodeError> ThemeManifest::parse(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  // Without the array form's trailing optional members the record needs all up to `tokens`.
  auto m = record_members(*node, Shape{"struct ThemeManifest", kManifestFields}, 7);
  if (!m) return std::unexpected(std::move(m.error()));
  const std::vector<const Node*>& f = *m;

  ThemeManifest out;
  // Required members are checked in declared order once the whole object has been read.
  for (const std::size_t k : {1, 2, 4, 5, 6}) {
    if (f[k] == nullptr) return std::unexpected(record::missing_field(kManifestFields[k], *node));
  }
  auto schema = optional_string(f[0]);
  if (!schema) return std::unexpected(std::move(schema.error()));
  out.schema = std::move(*schema);
  auto id = string_of(*f[1]);
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = std::move(*id);
  auto name = string_of(*f[2]);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto author = optional_string(f[3]);
  if (!author) return std::unexpected(std::move(author.error()));
  out.author = std::move(*author);
  auto version = string_of(*f[4]);
  if (!version) return std::unexpected(std::move(version.error()));
  out.version = std::move(*version);
  auto base = base_of(*f[5]);
  if (!base) return std::unexpected(std::move(base.error()));
  out.base = *base;
  auto tokens = tokens_of(*f[6]);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  out.tokens = std::move(*tokens);
  if (!absent(f[7])) {
    auto motion = motion_of(*f[7]);
    if (!motion) return std::unexpected(std::move(motion.error()));
    out.motion = *motion;
  }
  if (!absent(f[8])) {
    auto radii = radii_of(*f[8]);
    if (!radii) return std::unexpected(std::move(radii.error()));
    out.radii = *radii;
  }
  return out;
}

json::Value ThemeManifest::to_value() const {
  json::Value v = json::Value::object();
  if (schema) v["$schema"] = *schema;
  v["id"] = id;
  v["name"] = name;
  if (author) v["author"] = *author;
  v["version"] = version;
  v["base"] = std::string(base_name(base));
  json::Value t = json::Value::object();
  for (const auto& [key, value] : tokens) t[key] = value;
  v["tokens"] = std::move(t);
  if (motion) {
    json::Value mv = json::Value::object();
    if (motion->multiplier) mv["multiplier"] = f32_value(*motion->multiplier);
    v["motion"] = std::move(mv);
  }
  if (radii) {
    json::Value rv = json::Value::object();
    const std::array<std::pair<std::string_view, const std::optional<float>*>, 4> parts{
        {{"sm", &radii->sm}, {"md", &radii->md}, {"lg", &radii->lg}, {"xl", &radii->xl}}};
    for (const auto& [key, value] : parts) {
      if (*value) rv[std::string(key)] = f32_value(**value);
    }
    v["radii"] = std::move(rv);
  }
  return v;
}

json::Value ThemeSummary::to_value() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  v["base"] = std::string(base_name(base));
  v["builtin"] = builtin;
  return v;
}

std::vector<ThemeSummary> builtin_themes() {
  std::vector<ThemeSummary> out;
  for (const templates::Entry& e : templates::themes_tree().entries) {
    if (e.is_dir) continue;
    const std::string_view file = e.name();
    if (!unicode::is_valid_utf8(file) || file.size() < 5 || !file.ends_with(".json")) continue;
    auto m = ThemeManifest::parse(e.bytes());
    if (!m) {
      diag::warn(kBuiltinTarget, "failed to parse builtin theme", {{"file", std::string(file)}});
      continue;
    }
    out.push_back(summary_of(*m, true));
  }
  std::stable_sort(out.begin(), out.end(), by_name);
  return out;
}

Result<std::optional<ThemeManifest>> builtin_theme(std::string_view id) {
  const std::string file = fmt::format("{}.json", id);
  const templates::Entry* e = templates::find(templates::themes_tree(), file);
  // The lookup is by the whole relative path: an id naming a sub-folder's file finds nothing.
  if (e == nullptr || e->is_dir || e->path != file) return std::optional<ThemeManifest>{};
  auto m = ThemeManifest::parse(e->bytes());
  if (!m) {
    return std::unexpected(OpError::internal(
        fmt::format("builtin theme {} parse error: {}", id, m.error().to_string())));
  }
  return std::optional<ThemeManifest>(std::move(*m));
}

Result<std::vector<ThemeSummary>> list_themes(const store::RootDir& root) {
  std::map<std::string, ThemeSummary> by_id;
  for (ThemeSummary& s : builtin_themes()) by_id.insert_or_assign(s.id, std::move(s));
  auto files = theme_files(root);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& [path, text] : *files) {
    auto m = ThemeManifest::parse(text);
    if (!m) {
      diag::warn(kFsTarget, "skipping invalid theme JSON", {{"path", path_text(path)}});
      continue;
    }
    by_id.insert_or_assign(m->id, summary_of(*m, false));
  }
  std::vector<ThemeSummary> out;
  out.reserve(by_id.size());
  for (auto& [_, s] : by_id) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), by_name);
  return out;
}

Result<ThemeManifest> read_theme(const store::RootDir& root, std::string_view id) {
  auto files = theme_files(root);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& [path, text] : *files) {
    auto m = ThemeManifest::parse(text);
    if (m && m->id == id) return std::move(*m);
  }
  auto builtin = builtin_theme(id);
  if (!builtin) return std::unexpected(std::move(builtin.error()));
  if (*builtin) return std::move(**builtin);
  return std::unexpected(OpError::internal(fmt::format("theme not found: {}", id)));
}

}  // namespace corvane::themes
