#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "store/root_dir.h"

// Themes: named sets of design tokens for the desktop interface, built in or from the project's
// `.corvane/themes` folder. This module only reads and lists them; it never writes a theme file.
namespace corvane::themes {

enum class ThemeBase { Dark, Light };

struct ThemeMotion {
  std::optional<float> multiplier;
  friend bool operator==(const ThemeMotion&, const ThemeMotion&) = default;
};

struct ThemeRadii {
  std::optional<float> sm;
  std::optional<float> md;
  std::optional<float> lg;
  std::optional<float> xl;
  friend bool operator==(const ThemeRadii&, const ThemeRadii&) = default;
};

// The content of one theme file.
struct ThemeManifest {
  std::optional<std::string> schema;  // "$schema"
  std::string id;
  std::string name;
  std::optional<std::string> author;
  std::string version;
  ThemeBase base = ThemeBase::Dark;
  std::map<std::string, std::string> tokens;  // ascending byte order of names
  std::optional<ThemeMotion> motion;
  std::optional<ThemeRadii> radii;

  // Reads a theme file strictly: unknown and repeated fields are refused (repeated token names
  // excepted: the later one wins). The error is the JSON reader's message.
  [[nodiscard]] static std::expected<ThemeManifest, json::DecodeError> parse(std::string_view text);

  // The manifest as a dynamic value: absent optional members left out, numbers as their 32-bit
  // value widened, non-finite ones as null.
  json::Value to_value() const;

  friend bool operator==(const ThemeManifest&, const ThemeManifest&) = default;
};

// One entry of a theme list.
struct ThemeSummary {
  std::string id;
  std::string name;
  ThemeBase base = ThemeBase::Dark;
  bool builtin = false;

  json::Value to_value() const;
  friend bool operator==(const ThemeSummary&, const ThemeSummary&) = default;
};

std::string_view base_name(ThemeBase base);

// The built-in themes that parse, sorted by name (then id); a broken one is left out with a
// warning.
std::vector<ThemeSummary> builtin_themes();

// The built-in theme stored as "<id>.json", or none; Internal
// "builtin theme {} parse error: {}" when that file does not parse.
[[nodiscard]] Result<std::optional<ThemeManifest>> builtin_theme(std::string_view id);

// The built-in themes with the project's theme files over them (a file replaces the theme of its
// id; of several files with one id the last listed stays), sorted by name, then id. Files that
// are not valid themes are skipped with a warning. The files are listed and read beneath the
// project's root: a folder or file that is a link leading out of the project is not read.
[[nodiscard]] Result<std::vector<ThemeSummary>> list_themes(const store::RootDir& root);

// The first valid project theme file with this id in listing order, else the built-in theme;
// Internal "theme not found: {}" when neither exists.
[[nodiscard]] Result<ThemeManifest> read_theme(const store::RootDir& root, std::string_view id);

}  // namespace corvane::themes
