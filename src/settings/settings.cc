/*
 * Reads and writes the settings as JSON while carrying along members the typed records do not
 * name. deserialize builds the record from a parsed node tree, then walks that tree again to copy
 * unnamed members into each record's unknown_members; serialize writes the fields first and puts
 * those members back. load and save add the file access, and each asks settings_path for the
 * location anew. A nested record added to AppSettings needs its own line in both serialize and
 * deserialize, or its unknown members are lost at the next save.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/platform.h"
#include "common/unicode.h"
#include "store/fs.h"
#include "store/replace_file.h"

namespace corvane::settings {

const std::string_view kStartupSettingsDoc =
    "Startup-with-OS behavior. `launch_silent` is only meaningful when\n"
    "`launch_at_login` is true \u2014 when both are set the autostart entry\n"
    "fires the binary with `--silent` so the window stays hidden and only\n"
    "the tray icon is visible.";

const std::string_view kAutoUpdateDoc =
    "Auto-check GitHub Releases for a newer version on launch. Defaults to\n"
    "`true` (matches the long-standing frontend default); persisted once the\n"
    "user toggles it in Settings \u2192 Updates or the first-run wizard.";

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoLocation = "no platform config dir available for settings";

// The folder that holds the location, empty for a bare name; "." components and a trailing
// separator do not count as names.
fs::path parent_folder(const fs::path& location) {
  std::vector<fs::path> parts;
  for (const auto& c : location) {
    if (c.empty() || c == ".") continue;
    parts.push_back(c);
  }
  // The last part is dropped as the file name: "/a/./b/settings.json" has the parts "/", "a", "b"
  // and "settings.json", which gives "/a/b".
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

// The JSON value of a parsed node with object members in text order; of a repeated key the later
// value wins, in the place of the first.
json::Ordered ordered_value(const json::Node& n) {
  using T = json::Node::Type;
  switch (n.type) {
    case T::Null: return json::Ordered(nullptr);
    case T::Bool: return json::Ordered(n.boolean);
    case T::UInt: return json::Ordered(n.uint);
    case T::Int: return json::Ordered(n.sint);
    case T::Float: return json::Ordered(n.real);
    case T::String: return json::Ordered(n.str);
    case T::Array: {
      json::Ordered out = json::Ordered::array();
      for (const auto& item : n.items) out.push_back(ordered_value(item));
      return out;
    }
    case T::Object: {
      json::Ordered out = json::Ordered::object();
      // Assigning by key overwrites an earlier value in place, so {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      for (const auto& [key, value] : n.members) out[key] = ordered_value(value);
      return out;
    }
  }
  return json::Ordered(nullptr);
}

// Collects the keys a record's description names.
template <class R>
struct FieldKeys {
  std::vector<std::string_view> keys;
  void record(std::string_view, std::string_view = {}) {}
  template <class M, class... Mods>
  void field(std::string_view key, M R::*, const Mods&...) {
    // Stores a view, not a copy, so describe must pass key text that outlives the static list in
    // is_field, as string literals do.
    keys.push_back(key);
  }
};

template <class R>
bool is_field(std::string_view key) {
  // Built once per record type by running describe with a collector, so a field added to describe
  // counts as known without a second list to update.
  static const std::vector<std::string_view> keys = [] {
    FieldKeys<R> v;
    R::describe(v);
    return std::move(v.keys);
  }();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The member of an object node, or nullptr.
const json::Node* member(const json::Node* n, std::string_view key) {
  // Accepting nullptr lets lookups chain: without a "notifications" object, the search for
  // "quiet_hours" inside it also gives nullptr, and keep_unknown then does nothing.
  if (n == nullptr || n->type != json::Node::Type::Object) return nullptr;
  for (const auto& [k, value] : n->members) {
    if (k == key) return &value;
  }
  return nullptr;
}

// Keeps the members of the object node that are no field of the record.
template <class R>
void keep_unknown(const json::Node* n, R& rec) {
  if (n == nullptr || n->type != json::Node::Type::Object) return;
  for (const auto& [key, value] : n->members) {
    if (!is_field<R>(key)) rec.unknown_members.members[key] = ordered_value(value);
  }
}

// Writes the record's unknown members after the fields already in the object.
template <class R>
void put_unknown(json::Ordered& obj, const R& rec) {
  if (!obj.is_object()) return;
  for (const auto& [key, value] : rec.unknown_members.members.items()) {
    // A name already in the object keeps the field's value, so a kept member cannot override a
    // setting.
    if (!obj.contains(key)) obj[key] = value;
  }
}

}  // namespace

json::Value to_string(AvatarTone tone) { return json::Value(std::string(record::enum_name(tone))); }

std::optional<fs::path> settings_path() {
  const char* env = std::getenv("CORVANE_SETTINGS_PATH");
  if (env != nullptr && unicode::is_valid_utf8(env)) return fs::path(env);
  auto dir = platform::roaming_app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "corvane" / "settings.json";
}

std::string AppSettings::serialize() const {
  json::Ordered out = record::to_ordered(*this);
  put_unknown(out, *this);
  // Without the check, out["me"] would insert a member that the record leaves out when there is no
  // identity.
  if (me) put_unknown(out["me"], *me);
  put_unknown(out["startup"], startup);
  put_unknown(out["tray"], tray);
  // Refers into out, so what is added through n, including to its two nested objects, ends up in
  // the final text.
  json::Ordered& n = out["notifications"];
  put_unknown(n, notifications);
  put_unknown(n["quiet_hours"], notifications.quiet_hours);
  put_unknown(n["categories"], notifications.categories);
  return json::to_pretty(out);
}

std::expected<AppSettings, json::DecodeError> AppSettings::deserialize(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  auto s = record::from_node<AppSettings>(*node, true);
  if (!s) return s;
  // Only the object form has member names; the array form of a record carries nothing unknown.
  const json::Node* root = &*node;
  keep_unknown(root, *s);
  if (s->me) keep_unknown(member(root, "me"), *s->me);
  keep_unknown(member(root, "startup"), s->startup);
  keep_unknown(member(root, "tray"), s->tray);
  const json::Node* n = member(root, "notifications");
  keep_unknown(n, s->notifications);
  keep_unknown(member(n, "quiet_hours"), s->notifications.quiet_hours);
  keep_unknown(member(n, "categories"), s->notifications.categories);
  return s;
}

Result<AppSettings> AppSettings::load() {
  const auto location = settings_path();
  if (!location || !store::outside::exists(*location)) return AppSettings{};
  auto bytes = store::outside::read_bytes(*location);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto settings = deserialize(*bytes);
  // Text that does not decode is an error naming the location, not a set of defaults, so a caller
  // can tell a damaged file from a missing one.
  if (!settings) {
    return std::unexpected(
        OpError::parse(*location, fmt::format("settings.json: {}", settings.error().to_string())));
  }
  return *std::move(settings);
}

Status AppSettings::save() const {
  const auto location = settings_path();
  if (!location) return std::unexpected(OpError::internal(std::string(kNoLocation)));
  // The folder is made before the write; a bare name such as "settings.json" has an empty parent
  // and skips this step.
  if (const fs::path parent = parent_folder(*location); !parent.empty()) {
    if (auto made = store::outside::create_dirs(parent); !made) return made;
  }
  if (auto written = store::outside::replace_file(*location, serialize()); !written) {
    // The failed replacement yields only an I/O cause, so the location is attached here, while the
    // error of create_dirs is passed on as it is.
    return std::unexpected(OpError::fs(*location, std::move(written.error())));
  }
  return {};
}

}  // namespace corvane::settings
