#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "plugins/types.h"

namespace corvane {

// One plugin problem, with its display text.
class PluginError {
 public:
  enum class Kind { Io, ManifestInvalid, UnknownOp, MutatingOp, ReservedId, RunnerInactive };

  static PluginError io(std::string path, IoError error);
  static PluginError manifest_invalid(std::string plugin, std::string message);
  static PluginError unknown_op(std::string plugin, std::string op);
  static PluginError mutating_op(std::string plugin, std::string op);
  static PluginError reserved_id(std::string plugin, std::string id);
  static PluginError runner_inactive(std::string plugin, std::string tool);

  Kind kind() const { return kind_; }
  std::string to_string() const;

  friend bool operator==(const PluginError&, const PluginError&) = default;

 private:
  PluginError(Kind kind, std::string a, std::string b) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;  // path or plugin
  std::string b_;  // error text, message, op, id or tool
};

// One discovered plugin folder.
struct PluginStatus {
  PluginManifest manifest;
  bool valid = false;
  std::optional<std::string> error;
  bool enabled = true;

  template <class V>
  static void describe(V& v) {
    v.record("PluginStatus");
    v.field("manifest", &PluginStatus::manifest);
    v.field("valid", &PluginStatus::valid);
    v.field("error", &PluginStatus::error, record::SkipIfNone{});
    v.field("enabled", &PluginStatus::enabled);
  }
  friend bool operator==(const PluginStatus&, const PluginStatus&) = default;
};

namespace plugins {

// An operation name a manifest's permissions may request, with whether that operation changes
// the project. The operation layer lists them; validation needs nothing else of it.
struct KnownOperation {
  std::string name;
  bool mutating = false;
};

using Check = std::expected<void, PluginError>;

// The default plugins folder: <roaming app data>/corvane/plugins, or nothing when unknown.
std::optional<std::filesystem::path> default_plugins_dir();

// Every plugin folder, valid or not, ordered by manifest id; never fails. Permissions are checked
// against `operations`.
std::vector<PluginStatus> discover_plugins(std::span<const KnownOperation> operations);

// The first rule the manifest breaks, checked in a fixed order.
Check validate_manifest(const PluginManifest& manifest,
                        std::span<const KnownOperation> operations);

Check check_text_field(std::string_view plugin, std::string_view label, std::string_view text,
                       std::size_t max_chars);
Check check_id_field(std::string_view plugin, std::string_view label, std::string_view text);
Check check_entry(std::string_view plugin, std::string_view entry);

}  // namespace plugins
}  // namespace corvane
