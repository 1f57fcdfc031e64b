#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"

namespace corvane::settings {

// The accent tone of the user's avatar.
enum class AvatarTone { Blue, Teal, Amber, Rose, Violet };

// The interface languages the desktop application ships.
enum class Language { En, Fr, Ko };

// What closing the desktop application's window does.
enum class CloseAction { Ask, Exit, Minimize };

// The tone's text as a JSON string value, as the identity is shown.
json::Value to_string(AvatarTone tone);

extern const std::string_view kStartupSettingsDoc;
extern const std::string_view kAutoUpdateDoc;

}  // namespace corvane::settings

namespace corvane::record {

template <>
struct EnumInfo<settings::AvatarTone> {
  using E = settings::AvatarTone;
  static constexpr std::string_view name = "AvatarTone";
  static constexpr std::string_view doc =
      "The five avatar accent tones offered in the first-run wizard + Settings.\n"
      "Maps to the `--cat-*` palette via `.cv-av[data-tone=\u2026]` on the frontend.";
  static constexpr std::array<EnumEntry<E>, 5> entries{{
      {E::Blue, "blue"},
      {E::Teal, "teal"},
      {E::Amber, "amber"},
      {E::Rose, "rose"},
      {E::Violet, "violet"},
  }};
};

template <>
struct EnumInfo<settings::Language> {
  using E = settings::Language;
  static constexpr std::string_view name = "Language";
  static constexpr std::string_view doc =
      "Supported UI languages. Stays in lockstep with the frontend `Lang` union\n"
      "in `src/lib/i18n/index.ts` and the locale bundles under\n`src/lib/i18n/locales/`.";
  static constexpr std::array<EnumEntry<E>, 3> entries{{
      {E::En, "en"},
      {E::Fr, "fr"},
      {E::Ko, "ko"},
  }};
};

template <>
struct EnumInfo<settings::CloseAction> {
  using E = settings::CloseAction;
  static constexpr std::string_view name = "CloseAction";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<E>, 3> entries{{
      {E::Ask, "ask", "Ask the user via the first-time-close prompt."},
      {E::Exit, "exit", "Quit the process."},
      {E::Minimize, "minimize", "Hide the window; keep the app running in the tray."},
  }};
};

}  // namespace corvane::record

namespace corvane::settings {

namespace detail {

// A record's default value as the settings writer encodes it; the schema shows it as the
// field's default, so the two cannot drift apart.
template <class T>
const json::Value& default_json() {
  static const json::Value v = record::to_value(T{});
  return v;
}

// The field modifier that publishes a nested record's default.
template <class T>
record::Default<const json::Value&> default_record() {
  return record::Default<const json::Value&>{default_json<T>()};
}

}  // namespace detail

// The members of a settings object that none of its fields names (a newer program's, the desktop
// application's), in the order they were read. Reading keeps them and saving writes them back after
// the object's own fields; they are no fields, so the published schema does not show them.
struct UnknownMembers {
  json::Ordered members = json::Ordered::object();

  friend bool operator==(const UnknownMembers&, const UnknownMembers&) = default;
};

// The local user: who stands for "me" in assignees, comment authors and attachment owners.
struct Identity {
  std::string id;
  std::string display_name;
  AvatarTone avatar_tone = AvatarTone::Blue;

  template <class V>
  static void describe(V& v) {
    v.record("Identity");
    v.field("id", &Identity::id,
            record::Doc{"Short, slug-style user id. Used as the value stored inside\n"
                        "each task's `assignees: [...]` list."});
    v.field("display_name", &Identity::display_name);
    v.field("avatar_tone", &Identity::avatar_tone, detail::default_record<AvatarTone>(),
            record::Doc{"Avatar accent tone used by UI affordances (sidebar avatar, comment\n"
                        "authorship chips). Back-compat: settings.json written before this "
                        "field\nexisted deserialize to the default tone."});
  }

  UnknownMembers unknown_members;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Starting together with the operating system.
struct StartupSettings {
  bool launch_at_login = false;
  bool launch_silent = false;

  template <class V>
  static void describe(V& v) {
    v.record("StartupSettings", kStartupSettingsDoc);
    v.field("launch_at_login", &StartupSettings::launch_at_login, record::Default{false});
    v.field("launch_silent", &StartupSettings::launch_silent, record::Default{false});
  }

  UnknownMembers unknown_members;

  friend bool operator==(const StartupSettings&, const StartupSettings&) = default;
};

// Tray icon and window-close behaviour. Both members are required inside the object; only a
// missing object as a whole reads as these defaults.
struct TraySettings {
  bool enabled = true;
  CloseAction close_action = CloseAction::Ask;

  template <class V>
  static void describe(V& v) {
    v.record("TraySettings", "Tray + window-close behavior.");
    v.field("enabled", &TraySettings::enabled);
    v.field("close_action", &TraySettings::close_action);
  }

  UnknownMembers unknown_members;

  friend bool operator==(const TraySettings&, const TraySettings&) = default;
};

// A daily window without desktop notifications; the times are kept as given.
struct QuietHoursSettings {
  bool enabled = false;
  std::string start = "22:00";
  std::string end = "07:00";

  template <class V>
  static void describe(V& v) {
    v.record("QuietHoursSettings");
    v.field("enabled", &QuietHoursSettings::enabled, record::Default{false});
    v.field("start", &QuietHoursSettings::start, record::Default{"22:00"});
    v.field("end", &QuietHoursSettings::end, record::Default{"07:00"});
  }

  UnknownMembers unknown_members;

  friend bool operator==(const QuietHoursSettings&, const QuietHoursSettings&) = default;
};

// Which kinds of desktop notification are wanted.
struct NotificationCategories {
  bool due_soon = true;
  bool overdue = true;
  bool mentions = true;
  bool assignment = true;
  bool sprint = true;
  bool ai = true;
  bool plugin = true;
  bool updates = true;

  template <class V>
  static void describe(V& v) {
    using C = NotificationCategories;
    v.record("NotificationCategories");
    v.field("due_soon", &C::due_soon, record::Default{true});
    v.field("overdue", &C::overdue, record::Default{true});
    v.field("mentions", &C::mentions, record::Default{true});
    v.field("assignment", &C::assignment, record::Default{true});
    v.field("sprint", &C::sprint, record::Default{true});
    v.field("ai", &C::ai, record::Default{true});
    v.field("plugin", &C::plugin, record::Default{true});
    v.field("updates", &C::updates, record::Default{true});
  }

  UnknownMembers unknown_members;

  friend bool operator==(const NotificationCategories&, const NotificationCategories&) = default;
};

// Desktop-notification routing; the master switch is off until the user turns it on.
struct NotificationSettings {
  bool enabled = false;
  bool sound = true;
  std::uint8_t lead_days = 1;
  QuietHoursSettings quiet_hours;
  NotificationCategories categories;

  template <class V>
  static void describe(V& v) {
    using N = NotificationSettings;
    v.record("NotificationSettings");
    v.field("enabled", &N::enabled, record::Default{false});
    v.field("sound", &N::sound, record::Default{true});
    v.field("lead_days", &N::lead_days, record::Default{1});
    v.field("quiet_hours", &N::quiet_hours, detail::default_record<QuietHoursSettings>());
    v.field("categories", &N::categories, detail::default_record<NotificationCategories>());
  }

  UnknownMembers unknown_members;

  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

// The content of settings.json: the local user's identity and the desktop application's
// preferences. Only `me` is acted on here; everything else is stored and handed back unchanged.
struct AppSettings {
  std::optional<Identity> me;
  StartupSettings startup;
  TraySettings tray;
  std::optional<Language> language;
  bool preview_features = false;
  bool auto_update = true;
  NotificationSettings notifications;

  // The stored settings; the defaults when there is no location or nothing at it.
  [[nodiscard]] static Result<AppSettings> load();
  // Replaces the whole file with this record, creating its folder when missing.
  [[nodiscard]] Status save() const;

  // The bytes of settings.json: pretty JSON, two-space indent, no line break at the end.
  std::string serialize() const;
  // Reads settings.json text; the error is the JSON reader's text with its position.
  static std::expected<AppSettings, json::DecodeError> deserialize(std::string_view text);

  template <class V>
  static void describe(V& v) {
    using A = AppSettings;
    v.record("AppSettings");
    v.field("me", &A::me, record::SkipIfNone{});
    v.field("startup", &A::startup, detail::default_record<StartupSettings>());
    v.field("tray", &A::tray, detail::default_record<TraySettings>());
    v.field("language", &A::language, record::SkipIfNone{},
            record::Doc{"Preferred UI language. `None` = \"use the OS locale on next boot\".\n"
                        "Once the user picks a value in Settings (or first-run OS detection\n"
                        "resolves), this is persisted explicitly."});
    v.field("preview_features", &A::preview_features, record::Default{false},
            record::Doc{"Master \"show preview features\" toggle. When false (default), surfaces\n"
                        "that don't yet have wired backends \u2014 Editor/Files/Backup/AI/"
                        "Integrations/\nNotifications-master/Account/Advanced-experiments "
                        "\u2014 render their stub\nchrome but the controls are locked. Opt-in so "
                        "users only see what\nactually works in 1.0."});
    v.field("auto_update", &A::auto_update, record::Default{true}, record::Doc{kAutoUpdateDoc});
    v.field("notifications", &A::notifications, detail::default_record<NotificationSettings>(),
            record::Doc{"Desktop notification routing. Master opt-in is intentionally false by\n"
                        "default; category defaults are ready once the user grants OS "
                        "permission."});
  }

  UnknownMembers unknown_members;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Where settings.json lives: CORVANE_SETTINGS_PATH when set to valid Unicode (verbatim, even
// when empty), else <roaming app-data folder>/corvane/settings.json; none without either.
std::optional<std::filesystem::path> settings_path();

}  // namespace corvane::settings
