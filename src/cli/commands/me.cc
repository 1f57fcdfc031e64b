/*
 * Shows, sets or clears the user's identity kept in the application settings. The entry point
 * picks a handler by the type of the subcommand; each handler loads the settings, and those that
 * change them edit the loaded copy and save it before reporting success.
 */
#include "cli/commands/me.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/style.h"
#include "common/unicode.h"
#include "settings/settings.h"

namespace corvane::cli::cmd {
namespace {

using settings::AppSettings;

std::expected<AppSettings, CliError> load_settings() {
  auto loaded = AppSettings::load();
  if (!loaded) return std::unexpected(CliError::op(std::move(loaded.error())));
  return *std::move(loaded);
}

CliStatus save_settings(const AppSettings& s) {
  if (auto saved = s.save(); !saved) return std::unexpected(CliError::op(std::move(saved.error())));
  return {};
}

CliStatus show(OutputMode mode, Console& console) {
  auto s = load_settings();
  if (!s) return std::unexpected(std::move(s.error()));
  if (mode == OutputMode::Json) {
    // Stays null when no identity is set, so the "me" key is present in the JSON output either
    // way.
    json::Value me(nullptr);
    if (s->me) {
      me = json::Value::object();
      me["avatar_tone"] = settings::to_string(s->me->avatar_tone);
      me["display_name"] = s->me->display_name;
      me["id"] = s->me->id;
    }
    return print_output(json::Value{{"me", std::move(me)}}, console);
  }
  if (s->me) {
    (void)console.out.write(fmt::format("{}  ({})\n", terminal_text(s->me->display_name),
                                        terminal_text(s->me->id)));
  } else {
    (void)console.out.write(
        "No identity set. Run `corvane-cli me set --id <id> --display-name <name>`.\n");
  }
  return {};
}

CliStatus set(const MeCommand::Set& args, OutputMode mode, Console& console) {
  // Trimming comes before the emptiness checks, so a value of nothing but white space is refused;
  // the trimmed forms are what gets stored and printed.
  const std::string id(unicode::trim_white_space(args.id));
  const std::string name(unicode::trim_white_space(args.display_name));
  if (id.empty()) return std::unexpected(CliError::invalid_input("--id must be non-empty"));
  if (name.empty()) {
    return std::unexpected(CliError::invalid_input("--display-name must be non-empty"));
  }
  // The settings are loaded whole and saved whole, so what this command does not touch is written
  // back as it was read.
  auto s = load_settings();
  if (!s) return std::unexpected(std::move(s.error()));
  // The stored tone, and whatever else the stored identity carries, stays.
  if (!s->me) s->me.emplace();
  s->me->id = id;
  s->me->display_name = name;
  // Saving comes before any output, so a failed save returns its error and no success is reported.
  if (auto saved = save_settings(*s); !saved) return saved;
  if (mode == OutputMode::Json) {
    return print_output(json::Value{{"display_name", name}, {"id", id}, {"ok", true}}, console);
  }
  (void)console.out.write(
      fmt::format("Identity saved: {}  ({})\n", terminal_text(name), terminal_text(id)));
  return {};
}

CliStatus clear(OutputMode mode, Console& console) {
  auto s = load_settings();
  if (!s) return std::unexpected(std::move(s.error()));
  // Drops the whole identity, the avatar tone included, so a later set starts from a fresh one.
  // With no identity stored this changes nothing, and the command still saves and reports success.
  s->me.reset();
  if (auto saved = save_settings(*s); !saved) return saved;
  if (mode == OutputMode::Json) return print_output(json::Value{{"ok", true}}, console);
  (void)console.out.write("Identity cleared.\n");
  return {};
}

}  // namespace

CliStatus me(const MeCommand& command, OutputMode mode, Console& console) {
  // The last branch takes whatever is neither Show nor Set and erases the identity, so a new
  // alternative needs its own branch before it.
  return std::visit(
      [&](const auto& c) -> CliStatus {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MeCommand::Show>) {
          return show(mode, console);
        } else if constexpr (std::is_same_v<C, MeCommand::Set>) {
          return set(c, mode, console);
        } else {
          return clear(mode, console);
        }
      },
      command.choice);
}

}  // namespace corvane::cli::cmd
