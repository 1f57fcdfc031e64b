/*
 * Finds plugin folders, loads each one's `plugin.json` and reports whether it may be used.
 * `discover_plugins` walks the plugins folder and calls `load_manifest`, which checks the file's
 * type and size before reading it, parses the text and passes the result to `validate_manifest`.
 * The validators return the first broken rule as a `PluginError`, so the order of checks decides
 * which message a user sees. A bad manifest does not stop the scan: its folder is still listed,
 * with a placeholder manifest and the error text.
 */
#include "plugins/plugins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/platform.h"
#include "common/unicode.h"
#include "store/fs.h"

namespace corvane {

// These factories fix what the two strings mean for each kind, which `to_string` relies on. Here
// the first is a path; in the others it is the plugin.
PluginError PluginError::io(std::string path, IoError error) {
  return PluginError(Kind::Io, std::move(path), std::move(error.text));
}
PluginError PluginError::manifest_invalid(std::string plugin, std::string message) {
  return PluginError(Kind::ManifestInvalid, std::move(plugin), std::move(message));
}
PluginError PluginError::unknown_op(std::string plugin, std::string op) {
  return PluginError(Kind::UnknownOp, std::move(plugin), std::move(op));
}
PluginError PluginError::mutating_op(std::string plugin, std::string op) {
  return PluginError(Kind::MutatingOp, std::move(plugin), std::move(op));
}
PluginError PluginError::reserved_id(std::string plugin, std::string id) {
  return PluginError(Kind::ReservedId, std::move(plugin), std::move(id));
}
PluginError PluginError::runner_inactive(std::string plugin, std::string tool) {
  return PluginError(Kind::RunnerInactive, std::move(plugin), std::move(tool));
}

std::string PluginError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io error at {}: {}", a_, b_);
    case Kind::ManifestInvalid: return fmt::format("plugin {}: manifest parse failed: {}", a_, b_);
    case Kind::UnknownOp: return fmt::format("plugin {}: requested unknown op `{}`", a_, b_);
    case Kind::MutatingOp:
      return fmt::format("plugin {}: op `{}` is mutating and not allowed in v1", a_, b_);
    case Kind::ReservedId:
      return fmt::format("plugin {}: panel/tool id `{}` collides with a reserved name", a_, b_);
    case Kind::RunnerInactive:
      return fmt::format("plugin runner not active in v1 (plugin {}, tool {})", a_, b_);
  }
  // Reached only if `kind_` holds no listed enumerator; every case above returns.
  return {};
}

namespace plugins {
namespace {

// Limits are inclusive: a manifest of 262144 bytes passes and one of 262145 is refused.
constexpr std::size_t kMaxManifestBytes = 262144;
constexpr std::size_t kMaxItems = 64;
constexpr std::size_t kMaxInputSchemaBytes = 32768;
// Compared byte for byte, so `fields` is refused as a panel id but `Fields` is not.
constexpr std::string_view kReservedPanelIds[] = {"fields",  "general",   "updates",
                                                  "plugins", "shortcuts", "appearance"};

// Returning `std::unexpected` rather than a `Check` lets the same helper serve `load_manifest`,
// whose success type is a manifest.
std::unexpected<PluginError> invalid(std::string_view plugin, std::string message) {
  return std::unexpected(PluginError::manifest_invalid(std::string(plugin), std::move(message)));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Plain range tests keep this independent of the locale, and bytes of multi-byte UTF-8 characters
// fail whether `char` is signed or not.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The environment variable wins over the default folder, but a value that is not valid UTF-8 is
// ignored as if unset.
std::optional<std::filesystem::path> plugins_dir() {
  if (const char* v = std::getenv("CORVANE_PLUGINS_DIR"); v != nullptr) {
    if (unicode::is_valid_utf8(v)) return std::filesystem::path(v);
  }
  return default_plugins_dir();
}

// Stands in when the real manifest could not be loaded, so that the entry still has an id to show
// and to sort by.
PluginManifest placeholder(const std::string& folder) {
  PluginManifest m;
  m.id = folder;
  m.name = folder;
  m.version = "0.0.0";
  m.manifest_version = 1;
  return m;
}

// Reads and checks one plugin folder's manifest.
std::expected<PluginManifest, PluginError> load_manifest(
    const std::filesystem::path& manifest_path, const std::string& folder,
    std::span<const KnownOperation> operations) {
  struct stat st{};
  // `lstat` does not follow links, so a `plugin.json` that is a symbolic link fails the
  // regular-file test below.
  if (::lstat(manifest_path.c_str(), &st) != 0) {
    return std::unexpected(PluginError::io(path_text(manifest_path), IoError::from_errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return invalid(folder, "plugin.json must be a regular file");
  // Tested on the file's size before the read, so an oversized file is refused without being
  // loaded. The cast avoids comparing signed with unsigned.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
    return invalid(folder, fmt::format("plugin.json must be at most {} bytes", kMaxManifestBytes));
  }
  auto text = store::outside::read_text(manifest_path);
  if (!text) {
    return std::unexpected(PluginError::io(path_text(manifest_path), *text.error().cause()));
  }
  auto manifest = record::from_text<PluginManifest>(*text);
  if (!manifest) return invalid(folder, manifest.error().to_string());
  if (auto ok = validate_manifest(*manifest, operations); !ok) return std::unexpected(ok.error());
  // Ties each valid id to one folder, so two valid plugins cannot share an id. A folder listed as
  // `?` can never pass, because `check_id_field` has already refused that id.
  if (manifest->id != folder) {
    return invalid(manifest->id, "manifest id must match its plugin directory name");
  }
  return std::move(*manifest);
}

}  // namespace

std::optional<std::filesystem::path> default_plugins_dir() {
  auto base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "corvane" / "plugins";
}

// Length counts Unicode scalar values, not bytes: with a limit of 64, 64 two-byte letters pass
// although they take 128 bytes.
Check check_text_field(std::string_view plugin, std::string_view label, std::string_view text,
                       std::size_t max_chars) {
  if (text.empty()) return invalid(plugin, fmt::format("{} must be non-empty", label));
  if (unicode::scalar_count(text) > max_chars) {
    return invalid(plugin, fmt::format("{} must be at most {} characters", label, max_chars));
  }
  // There is no increment here because `next_code_point` moves `i` past the character it reads.
  for (std::size_t i = 0; i < text.size();) {
    if (is_control(unicode::next_code_point(text, i))) {
      return invalid(plugin, fmt::format("{} may not contain control characters", label));
    }
  }
  return {};
}

Check check_id_field(std::string_view plugin, std::string_view label, std::string_view text) {
  // Must come first: it refuses empty text, and `front()` below is undefined on an empty view.
  if (auto ok = check_text_field(plugin, label, text, 64); !ok) return ok;
  if (!ascii_alnum(text.front())) {
    return invalid(plugin, fmt::format("{} must start with an ASCII letter or digit", label));
  }
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.') {
      return invalid(plugin,
                     fmt::format("{} may contain only ASCII letters, digits, '-', '_' and '.'", label));
    }
  }
  return {};
}

// Accepts a relative path to a `.wasm` file. For example, `bin/./main.wasm` splits into `bin` and
// `main.wasm` and passes, while `./main.wasm` keeps its leading `.` and is refused, as is
// `bin/../main.wasm`.
Check check_entry(std::string_view plugin, std::string_view entry) {
  if (auto ok = check_text_field(plugin, "entry", entry, 200); !ok) return ok;
  for (char c : entry) {
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != '/') {
      return invalid(plugin, "entry may contain only ASCII letters, digits, '-', '_', '.', and '/'");
    }
  }
  // Tested before the single slash, which would match too and give the other message.
  if (entry.starts_with("//")) return invalid(plugin, "entry must be relative");
  // Components as a path parser sees them: repeated and trailing slashes give nothing, and a "."
  // counts only as the first component.
  if (entry.starts_with('/')) {
    return invalid(plugin, "entry may not contain '.', '..', root, or prefix components");
  }
  std::vector<std::string_view> parts;
  bool first = true;
  std::string_view rest = entry;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // With no slash left, `slash` is `npos` and `substr` takes the whole remainder as the last
    // part.
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." && !first) continue;
    first = false;
    parts.push_back(part);
  }
  // The dot names are tested before the id rules, which would also refuse them but with a less
  // specific message. Those rules also rule out hidden names such as `.cache`, since a part must
  // start with a letter or digit.
  for (std::string_view part : parts) {
    if (part == "." || part == "..") {
      return invalid(plugin, "entry may not contain '.', '..', root, or prefix components");
    }
    if (auto ok = check_id_field(plugin, "entry component", part); !ok) return ok;
  }
  const std::string_view last = parts.empty() ? std::string_view{} : parts.back();
  // Only the text after the last dot counts, and case matters: `a.wasm.bak` and `a.WASM` are
  // refused. `a.wasm/` passes because the trailing slash yields no part.
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last.substr(dot + 1) != "wasm") {
    return invalid(plugin, "entry must point to a .wasm file");
  }
  return {};
}

Check validate_manifest(const PluginManifest& m, std::span<const KnownOperation> operations) {
  // A view into `m.id`, valid as long as the caller's manifest. The version check uses it in its
  // message before the id itself has been checked.
  const std::string_view plugin = m.id;
  if (m.manifest_version != 1) {
    return invalid(plugin, fmt::format("manifest_version must be 1 for v1, got {}", m.manifest_version));
  }
  if (auto ok = check_id_field(plugin, "id", m.id); !ok) return ok;
  if (auto ok = check_text_field(plugin, "name", m.name, 120); !ok) return ok;
  if (auto ok = check_text_field(plugin, "version", m.version, 64); !ok) return ok;
  if (m.author) {
    if (auto ok = check_text_field(plugin, "author", *m.author, 120); !ok) return ok;
  }
  if (m.description) {
    if (auto ok = check_text_field(plugin, "description", *m.description, 1000); !ok) return ok;
  }
  if (m.entry) {
    if (auto ok = check_entry(plugin, *m.entry); !ok) return ok;
  }
  // The limit applies to each list separately, so 64 of each is allowed. It also bounds the
  // pairwise duplicate searches below to 64 * 63 / 2 = 2016 comparisons per list.
  if (m.permissions.size() > kMaxItems || m.mcp_tools.size() > kMaxItems || m.panels.size() > kMaxItems) {
    return invalid(plugin, fmt::format("manifest may declare at most {} permissions, tools, or panels",
                                       kMaxItems));
  }
  for (const auto& perm : m.permissions) {
    const auto op = std::find_if(operations.begin(), operations.end(),
                                 [&](const KnownOperation& o) { return o.name == perm; });
    // A permission must name a listed operation exactly, and that operation must not change the
    // project; the two failures are reported as different kinds.
    if (op == operations.end()) return std::unexpected(PluginError::unknown_op(m.id, perm));
    if (op->mutating) return std::unexpected(PluginError::mutating_op(m.id, perm));
  }
  for (std::size_t i = 0; i < m.mcp_tools.size(); ++i) {
    const auto& tool = m.mcp_tools[i];
    if (auto ok = check_id_field(plugin, "mcp_tools[].name", tool.name); !ok) return ok;
    if (auto ok = check_text_field(plugin, "mcp_tools[].description", tool.description, 1000); !ok) {
      return ok;
    }
    // Measures the schema written back in compact form, so whitespace and indentation in the
    // manifest do not count towards the limit.
    if (tool.input_schema && json::to_compact(*tool.input_schema).size() > kMaxInputSchemaBytes) {
      return invalid(plugin, fmt::format("mcp_tools[].input_schema must be at most {} bytes",
                                         kMaxInputSchemaBytes));
    }
    // Looks only at earlier tools, so the second of two equal names triggers the error. Tools and
    // panels are not compared with each other.
    for (std::size_t j = 0; j < i; ++j) {
      if (m.mcp_tools[j].name == tool.name) {
        return std::unexpected(PluginError::reserved_id(m.id, tool.name));
      }
    }
  }
  for (std::size_t i = 0; i < m.panels.size(); ++i) {
    const auto& panel = m.panels[i];
    if (auto ok = check_id_field(plugin, "panels[].id", panel.id); !ok) return ok;
    if (auto ok = check_text_field(plugin, "panels[].label", panel.label, 120); !ok) return ok;
    const bool reserved = std::find(std::begin(kReservedPanelIds), std::end(kReservedPanelIds),
                                    panel.id) != std::end(kReservedPanelIds);
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || m.panels[j].id == panel.id;
    // A built-in name and a repeat within the manifest give the same error kind, so the caller
    // cannot tell them apart.
    if (reserved || repeated) return std::unexpected(PluginError::reserved_id(m.id, panel.id));
  }
  return {};
}

std::vector<PluginStatus> discover_plugins(std::span<const KnownOperation> operations) {
  std::vector<PluginStatus> out;
  const auto dir = plugins_dir();
  // An unknown, missing or unopenable plugins folder gives an empty list rather than an error.
  if (!dir || !store::outside::exists(*dir)) return out;
  auto listing = DirStream::open(*dir);
  if (!listing) return out;
  while (const dirent* e = listing->next()) {
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    const std::filesystem::path folder_path = *dir / std::string(raw);
    struct stat st{};
    // Only real folders: links to folders are skipped.
    if (::lstat(folder_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::filesystem::path manifest_path = folder_path / "plugin.json";
    // A folder without a manifest is left out altogether, not listed as invalid.
    if (!store::outside::exists(manifest_path)) continue;
    // Only the displayed name is replaced by `?`; `folder_path` keeps the raw bytes, so the files
    // inside are still found.
    const std::string folder = unicode::is_valid_utf8(raw) ? std::string(raw) : std::string("?");
    // The marker's presence is what counts, not its content. It is independent of validity, so a
    // disabled plugin is still loaded and checked.
    const bool enabled = !store::outside::exists(folder_path / ".disabled");
    auto manifest = load_manifest(manifest_path, folder, operations);
    if (manifest) {
      out.push_back(PluginStatus{std::move(*manifest), true, std::nullopt, enabled});
    } else {
      out.push_back(PluginStatus{placeholder(folder), false, manifest.error().to_string(), enabled});
    }
  }
  // Directory order is unspecified, so sorting by id makes the result repeatable. Ids can be equal
  // only for folders listed as `?`, which keep the order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const PluginStatus& a, const PluginStatus& b) {
    return a.manifest.id < b.manifest.id;
  });
  return out;
}

}  // namespace plugins
}  // namespace corvane
