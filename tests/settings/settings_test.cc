/*
 * Exercises the settings store through its public calls: where the file lives, what load accepts
 * or rejects, what save leaves on disk, and which JSON schema the types publish. Most file tests
 * follow one path: the SettingsFile fixture directs CORVANE_SETTINGS_PATH at a fresh location, the
 * test prepares the disk, calls AppSettings::load or save, then inspects the result with
 * read_file, entries and mode_of. kDefaultsText is the shared expected output of a default save,
 * and kAppSettingsSchema the shared reference for the schema tests, so a new field or default has
 * to be reflected in both. Environment variables, the working directory, a resource limit and a
 * signal handler are changed for the whole process, so these tests must not run at the same time
 * in threads of one process.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/schema.h"
#include "support/temp_dir.h"
#include "support/json.h"
#include "support/scoped_env.h"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;

using corvane::testing::ScopedEnv;

// Runs in another working directory and returns to the old one afterwards.
class ScopedCwd {
 public:
  // The initialiser records the current folder before the body changes it. If the change throws,
  // the destructor does not run, and the process is still where it was.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  // A copy would return to the old folder a second time, at a moment nobody chose.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator yields entries in no fixed order, hence the sort. It leaves out "." and
  // ".." but does list dot files, so a temporary file left behind by a save shows up in the
  // comparisons. Subfolders are named, not entered.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives the permission bits plus set-user-ID, set-group-ID and sticky; the mask 07777 strips the
// file type, so a regular file with st_mode 0100640 yields 0640. stat follows symbolic links, so a
// link reports the mode of its target. When stat fails the test is marked failed and the zeroed
// struct yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Compared byte for byte, so key order, two-space indentation and the absent newline after the
// last brace are all part of the expectation. "me" and "language" do not appear because a setting
// without a value is left out rather than written as null.
constexpr std::string_view kDefaultsText = R"({
  "startup": {
    "launch_at_login": false,
    "launch_silent": false
  },
  "tray": {
    "enabled": true,
    "close_action": "ask"
  },
  "preview_features": false,
  "auto_update": true,
  "notifications": {
    "enabled": false,
    "sound": true,
    "lead_days": 1,
    "quiet_hours": {
      "enabled": false,
      "start": "22:00",
      "end": "07:00"
    },
    "categories": {
      "due_soon": true,
      "overdue": true,
      "mentions": true,
      "assignment": true,
      "sprint": true,
      "ai": true,
      "plugin": true,
      "updates": true
    }
  }
})";

// Every test points the settings file into its own temporary folder; the real home folder is
// never touched.
class SettingsFile : public ::testing::Test {
 protected:
  // Declaration order matters: location is built from dir and env from location, and members are
  // initialised top to bottom. Teardown runs the other way, so the variable is released before the
  // folder it points into. The cfg folder is only named here, not created.
  TempDir dir;
  fs::path location = dir / "cfg/settings.json";
  ScopedEnv env{"CORVANE_SETTINGS_PATH", location.string()};
};

// Checks the precedence: the override comes first, then XDG_CONFIG_HOME, then .config under HOME.
// Only the computed path is compared, so the made-up folders need not exist.
TEST(SettingsPath, EnvironmentDecidesTheLocation) {
  struct Case {
    std::string name;
    std::optional<std::string> settings_env;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    // Two different empties are told apart: std::nullopt means that no location could be found,
    // while fs::path("") is a location that was set to an empty text.
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"override wins", "/elsewhere/s.json", "/x", "/home/u", fs::path("/elsewhere/s.json")},
      {"override kept verbatim", "rel/../s", "/x", "/home/u", fs::path("rel/../s")},
      {"empty override counts as set", "", "/x", "/home/u", fs::path("")},
      {"override that is not UTF-8 is ignored", "/bad\xff", "/x", "/home/u",
       fs::path("/x/corvane/settings.json")},
      {"config folder", std::nullopt, "/x", "/home/u", fs::path("/x/corvane/settings.json")},
      {"home folder", std::nullopt, std::nullopt, "/home/u",
       fs::path("/home/u/.config/corvane/settings.json")},
      {"no folder at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // All three variables are set or unset for each case, so nothing from the machine's own
  // environment can decide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv s("CORVANE_SETTINGS_PATH", c.settings_env);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(settings_path(), c.want);
  }
}

// A missing file is not an error. The listing is taken at the top of the temporary folder, so it
// would also reveal a cfg folder created by load.
TEST_F(SettingsFile, MissingFileLoadsDefaultsAndCreatesNothing) {
  auto s = AppSettings::load();
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, AppSettings{});
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Saving a fresh object writes the fields that still hold their defaults too, instead of only
// those that differ.
TEST_F(SettingsFile, DefaultsAreWrittenInFull) {
  ASSERT_TRUE(AppSettings{}.save().has_value());
  EXPECT_EQ(read_file(location), kDefaultsText);
}

TEST_F(SettingsFile, ReadingAcceptsPartialFilesAndOtherForms) {
  struct Case {
    std::string name;
    std::string text;
    // Edits a default AppSettings into the expected one, so each case states only how it departs
    // from the defaults and also proves that the other fields kept theirs.
    std::function<void(AppSettings&)> want;
  };
  const auto none = [](AppSettings&) {};
  const Case cases[] = {
      {"empty object", "{}", none},
      {"white space around", " \t\r\n{}\r\n ", none},
      {"array form with nothing", "[]", none},
      {"only sound", R"({"notifications": {"sound": false}})",
       [](AppSettings& s) { s.notifications.sound = false; }},
      {"identity without tone", R"({"me": {"display_name": "Ada", "id": "ada"}})",
       [](AppSettings& s) {
         // avatar_tone may be left out and falls back to Blue; id and display_name may not, as the
         // failure cases below show.
         s.me = Identity{"ada", "Ada", AvatarTone::Blue};
       }},
      {"texts taken as they are",
       R"({"me": {"id": "", "display_name": ""},
           "notifications": {"quiet_hours": {"start": "soon", "end": ""}}})",
       [](AppSettings& s) {
         // Loading does not judge the texts: an empty id is accepted, and quiet hours may hold
         // "soon" or nothing at all although the defaults look like clock times.
         s.me = Identity{};
         s.notifications.quiet_hours.start = "soon";
         s.notifications.quiet_hours.end = "";
       }},
      {"nulls mean none", R"({"me": null, "language": null})", none},
      {"unknown keys at every level",
       R"({"theme": {"deep": [1, {"x": null}]}, "theme": 2,
           "tray": {"enabled": false, "close_action": "exit", "pinned": true},
           "notifications": {"quiet_hours": {"days": []}}})",
       [](AppSettings& s) {
         // Unknown keys are stored with the record that held them, so "pinned" lands in tray and
         // "days" in quiet_hours. The unknown "theme" occurs twice and the later value, 2, wins
         // without an error; a repeated known key such as auto_update is rejected instead.
         s.tray = TraySettings{false, CloseAction::Exit};
         s.unknown_members.members["theme"] = 2;
         s.tray.unknown_members.members["pinned"] = true;
         s.notifications.quiet_hours.unknown_members.members["days"] = json::Ordered::array();
       }},
      {"every key in another order",
       R"({"notifications": {"categories": {"updates": false, "ai": false}, "lead_days": 255,
             "quiet_hours": {"end": "06:00", "enabled": true}, "sound": false, "enabled": true},
           "auto_update": false, "preview_features": true, "language": "ko",
           "tray": {"close_action": "minimize", "enabled": true},
           "startup": {"launch_silent": true, "launch_at_login": true},
           "me": {"avatar_tone": "violet", "display_name": "B", "id": "b"}})",
       [](AppSettings& s) {
         // Known keys are matched by name, so their order in the file is free. The value 255 is
         // the largest lead_days that loads; 256 is among the failures.
         s.me = Identity{"b", "B", AvatarTone::Violet};
         s.startup = StartupSettings{true, true};
         s.tray.close_action = CloseAction::Minimize;
         s.language = Language::Ko;
         s.preview_features = true;
         s.auto_update = false;
         s.notifications.enabled = true;
         s.notifications.sound = false;
         s.notifications.lead_days = 255;
         s.notifications.quiet_hours.enabled = true;
         s.notifications.quiet_hours.end = "06:00";
         s.notifications.categories.updates = false;
         s.notifications.categories.ai = false;
       }},
      {"lead days zero", R"({"notifications": {"lead_days": 0}})",
       [](AppSettings& s) { s.notifications.lead_days = 0; }},
      {"records as arrays",
       R"([["u", "U", "rose"], [true], [false, "exit"], "fr", false, true, [true, false, 3]])",
       [](AppSettings& s) {
         // In the array form the position picks the field, in the order me, startup, tray,
         // language, preview_features, auto_update, notifications. Startup and notifications may
         // stop early and keep defaults for the rest: [true, false, 3] sets enabled, sound and
         // lead_days only. Tray and me need their full length. Reordering the fields would
         // therefore change what such a file means.
         s.me = Identity{"u", "U", AvatarTone::Rose};
         s.startup.launch_at_login = true;
         s.tray = TraySettings{false, CloseAction::Exit};
         s.language = Language::Fr;
         s.notifications.enabled = true;
         s.notifications.sound = false;
         s.notifications.lead_days = 3;
       }},
      {"enumerations as objects",
       R"({"language": {"en": null}, "me": {"id": "u", "display_name": "U",
           "avatar_tone": {"amber": null}}})",
       [](AppSettings& s) {
         // An enumeration value may also be an object with one key, the variant name, whose value
         // is null.
         s.language = Language::En;
         s.me = Identity{"u", "U", AvatarTone::Amber};
       }},
  };
  // Each round overwrites the same file. The ASSERT on the load result leaves the whole test, so
  // the cases after a failed load are not tried, whereas an unequal value lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("cfg/settings.json", c.text);
    auto got = AppSettings::load();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    AppSettings want;
    c.want(want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(SettingsFile, ReadingFailuresAreParseErrorsOfTheLocation) {
  struct Case {
    std::string text;
    // Holds the message without its "settings.json: " prefix, which the check at the end of the
    // loop puts in front.
    std::string detail;
  };
  // Columns count from 1 and name the last character read when the fault was noticed. In {"tray":
  // {}} that is column 11, the inner closing brace, since only there is it certain that enabled
  // will not come. For 256 it is column 35, the last digit. A repeated auto_update is reported at
  // column 42, the end of the second value, not at its key. Empty input has read nothing and gives
  // column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {R"({"theme": [1,]})", "trailing comma at line 1 column 14"},
      {"null", "invalid type: null, expected struct AppSettings at line 1 column 4"},
      {R"({"tray": {}})", "missing field `enabled` at line 1 column 11"},
      {R"({"tray": {"enabled": true}})", "missing field `close_action` at line 1 column 26"},
      {R"({"tray": null})", "invalid type: null, expected struct TraySettings at line 1 column 13"},
      {R"({"tray": [true]})",
       "invalid length 1, expected struct TraySettings with 2 elements at "
       "line 1 column 15"},
      {R"({"me": {}})", "missing field `id` at line 1 column 9"},
      {R"({"me": {"id": "u"}})", "missing field `display_name` at line 1 column 18"},
      {R"({"me": ["u"]})",
       "invalid length 1, expected struct Identity with 3 elements at line 1 "
       "column 12"},
      {R"({"me": {"id": "u", "display_name": "U", "avatar_tone": null}})",
       "invalid type: null, expected string or map at line 1 column 59"},
      {R"({"auto_update": true, "auto_update": false})",
       "duplicate field `auto_update` at line 1 column 42"},
      {R"({"notifications": {"lead_days": 256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 35"},
      {R"({"notifications": {"lead_days": -1}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 34"},
      {R"({"notifications": {"lead_days": 1.5}})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 35"},
      {R"({"notifications": {"lead_days": 1e3}})",
       "invalid value: floating point `1000.0`, expected u8 at line 1 column 35"},
      {R"({"language": "EN"})",
       "unknown variant `EN`, expected one of `en`, `fr`, `ko` at line 1 column 17"},
      {R"({"language": "de"})",
       "unknown variant `de`, expected one of `en`, `fr`, `ko` at line 1 column 17"},
      {R"({"tray": {"enabled": true, "close_action": "close"}})",
       "unknown variant `close`, expected one of `ask`, `exit`, `minimize` at line 1 column 50"},
      {R"({"me": {"id": "u", "display_name": "U", "avatar_tone": "red"}})",
       "unknown variant `red`, expected one of `blue`, `teal`, `amber`, `rose`, `violet` at line "
       "1 column 60"},
      {R"({"preview_features": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("cfg/settings.json", c.text);
    auto got = AppSettings::load();
    // Has to be an ASSERT: the lines below call error(), which needs a result that failed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), OpError::Kind::Parse);
    // The error carries the full location as its path, while the message names just the file.
    EXPECT_EQ(got.error().path(), location.string());
    EXPECT_EQ(got.error().message(), "settings.json: " + c.detail);
  }
}

TEST_F(SettingsFile, SaveWritesOnlyJsonEscapesAndReloadsEqual) {
  AppSettings s;
  // The name mixes each kind of character the writer must decide on: quote and backslash, control
  // characters with a short escape, two without one (0x01 and 0x1f), and then DEL, a slash and
  // multi-byte UTF-8, which are to be written unchanged.
  s.me =
      Identity{"me-1", "Q\"B\\ \b\f\n\r\t\x01\x1f\x7f / \xC3\xA9 \xE2\x9C\x93", AvatarTone::Teal};
  s.startup.launch_silent = true;
  s.tray = TraySettings{false, CloseAction::Minimize};
  s.language = Language::Fr;
  s.preview_features = true;
  s.auto_update = false;
  s.notifications.lead_days = 0;
  s.notifications.quiet_hours = QuietHoursSettings{true, "", "x"};
  s.notifications.categories.mentions = false;
  ASSERT_TRUE(s.save().has_value());

  const std::string text = read_file(location);
  // The raw literal holds the escapes as they stand in the file, backslash included. The ordinary
  // literal joined to it supplies the bytes that must appear unescaped, which a raw literal could
  // not spell with \x.
  const std::string head = std::string(R"({
  "me": {
    "id": "me-1",
    "display_name": "Q\"B\\ \b\f\n\r\t\u0001\u001f)") +
                           "\x7f / \xC3\xA9 \xE2\x9C\x93\",\n    \"avatar_tone\": \"teal\"\n  },\n";
  // Just the start of the file is compared exactly; the equality check after reloading covers the
  // remaining fields.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n  \"language\": \"fr\",\n"), std::string::npos);
  // The text ends with the closing brace, without a newline.
  EXPECT_EQ(text.back(), '}');

  auto back = AppSettings::load();
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// Keys another writer (a newer program, the desktop application) put into the file survive a save,
// after the known fields of the record that holds them, in their own order.
TEST_F(SettingsFile, SaveKeepsUnknownKeysAndDropsNulls) {
  // "zeta" and "extra" stand before "tray" here and "x" before the known tray keys, so the
  // expected text below shows them moving behind the known fields. Within "zeta", "b" stays ahead
  // of "a", which rules out sorting by name.
  dir.write("cfg/settings.json",
            R"({"language": null, "zeta": {"b": 1, "a": [true]}, "extra": 1,
                "tray": {"x": [], "enabled": true, "close_action": "ask"},
                "me": {"id": "u", "display_name": "U", "nick": "uu"}})");
  auto s = AppSettings::load();
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  ASSERT_TRUE(s->save().has_value());
  // The expectation is the default text with three edits. The first swaps the opening "{\n" for
  // one followed by the "me" record, where the absent tone is written out as "blue".
  std::string want(kDefaultsText);
  want.replace(0, 2, R"({
  "me": {
    "id": "u",
    "display_name": "U",
    "avatar_tone": "blue",
    "nick": "uu"
  },
)");
  const std::string close = R"("close_action": "ask")";
  // The second edit puts the unknown tray key behind the last known one. An empty array stays on
  // one line, unlike the filled one under "zeta".
  want.insert(want.find(close) + close.size(), ",\n    \"x\": []");
  // The third edit drops the final "\n}", adds a comma after the last known field and closes the
  // object again after the unknown keys.
  want.replace(want.size() - 2, 2, R"(,
  "zeta": {
    "b": 1,
    "a": [
      true
    ]
  },
  "extra": 1
})");
  EXPECT_EQ(read_file(location), want);

  auto back = AppSettings::load();
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality holds although "language" was null in the first file and is absent from the second:
  // both load as no language.
  EXPECT_EQ(*back, *s);
}

TEST_F(SettingsFile, MissingFoldersAreCreatedBySaveOnly) {
  // Replaces the fixture's location with one whose three parent folders do not exist yet.
  ScopedEnv deep("CORVANE_SETTINGS_PATH", (dir / "a/b/c/settings.json").string());
  ASSERT_TRUE(AppSettings::load().has_value());
  // Checked between the two calls on purpose: after the save the folder exists, and it would no
  // longer show which call made it.
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_TRUE(AppSettings{}.save().has_value());
  EXPECT_EQ(read_file(dir / "a/b/c/settings.json"), kDefaultsText);
  EXPECT_EQ(entries(dir / "a/b/c"), std::vector<std::string>{"settings.json"});
}

// Takes the path from XDG_CONFIG_HOME through both save and load. The two folders below it do not
// exist beforehand, so save has to create them here as well.
TEST_F(SettingsFile, ConfigFolderIsUsedWithoutOverride) {
  ScopedEnv unset("CORVANE_SETTINGS_PATH", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  AppSettings s;
  s.me = Identity{"u", "U"};
  ASSERT_TRUE(s.save().has_value());
  auto back = AppSettings::load();
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(fs::is_regular_file(dir / "xdg/corvane/settings.json"));
}

// With no location, load still succeeds with defaults, as for a missing file, but save has to
// report an error because the data would otherwise be lost silently.
TEST(SettingsNoLocation, LoadGivesDefaultsAndSaveFails) {
  ScopedEnv s("CORVANE_SETTINGS_PATH", std::nullopt);
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  auto loaded = AppSettings::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, AppSettings{});
  auto saved = AppSettings{}.save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(),
            "internal error: no platform config dir available for settings");
}

TEST_F(SettingsFile, LocationThatIsAFolderFailsBothWays) {
  // Makes a folder that itself bears the name settings.json.
  fs::create_directories(location);
  auto loaded = AppSettings::load();
  ASSERT_FALSE(loaded.has_value());
  // A location that exists but cannot be read as a file must not pass for a missing one; otherwise
  // load would hide the problem behind defaults.
  EXPECT_EQ(loaded.error(), OpError::fs(location, IoError::from_errno(EISDIR)));

  auto saved = AppSettings{}.save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(saved.error().path(), location.string());
  // The folder is still the sole entry, so the failed save left no temporary file beside it.
  EXPECT_EQ(entries(dir / "cfg"), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, ParentThatIsAFileFailsWithTheParentAndTouchesNothing) {
  // Puts a regular file where the parent folder belongs. The error is expected to name that file,
  // not the settings path below it, because that is what the user has to move.
  const fs::path blocker = dir.write("cfg", "not a folder");
  auto saved = AppSettings{}.save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(saved.error().path(), blocker.string());
  EXPECT_EQ(read_file(blocker), "not a folder");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cfg"});
}

TEST_F(SettingsFile, EmptyOverrideLoadsDefaultsAndSaveFailsLeavingNothing) {
  ScopedEnv empty("CORVANE_SETTINGS_PATH", "");
  // An empty path has no folder of its own, so a stray relative file would land in the working
  // directory. Moving into the temporary folder lets the final listing catch it. The local object
  // is destroyed before the fixture's dir, so the process has left the folder by then.
  ScopedCwd cwd(dir.path());
  auto loaded = AppSettings::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, AppSettings{});
  auto saved = AppSettings{}.save();
  ASSERT_FALSE(saved.has_value());
  // The same empty override that load treats as a missing file makes save fail with ENOENT and an
  // empty path.
  EXPECT_EQ(saved.error(), OpError::fs(std::string(), IoError::from_errno(ENOENT)));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(SettingsFile, SaveReplacesTheFileKeepingItsMode) {
  // Three different modes are used so that a save with one fixed mode could not pass. chmod sets
  // them exactly, whatever the umask is. The trace prints them in decimal: 0600 appears as 384,
  // 0640 as 416 and 0604 as 388.
  for (unsigned mode : {0600u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    // "old" is not JSON, so this also shows that save does not need the previous content to be
    // readable.
    dir.write("cfg/settings.json", "old");
    ASSERT_EQ(::chmod(location.c_str(), mode), 0);
    ASSERT_TRUE(AppSettings{}.save().has_value());
    EXPECT_EQ(read_file(location), kDefaultsText);
    EXPECT_EQ(mode_of(location), mode);
    EXPECT_EQ(entries(dir / "cfg"), std::vector<std::string>{"settings.json"});
  }
}

// A write cut short (here by a file-size limit, as a full disk would) must leave the old content.
TEST_F(SettingsFile, FailedWriteKeepsTheOldFile) {
  // Written before the limit drops; its 22 bytes would fit below 64 anyway, while the default text
  // is far longer.
  dir.write("cfg/settings.json", "{\"auto_update\": false}");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns EFBIG instead and save can report it.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered. An unprivileged process can raise that again up to the hard
  // limit, but could not raise a lowered hard limit.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and judged only after the limit and the handler are back. An ASSERT failing
  // in between would return early and leave the 64-byte limit on every later test.
  auto saved = AppSettings{}.save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), OpError::fs(location, IoError::from_errno(EFBIG)));
  EXPECT_EQ(read_file(location), "{\"auto_update\": false}");
  // The unfinished output must be gone as well, not just kept away from the real file.
  EXPECT_EQ(entries(dir / "cfg"), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, SaveThroughLinksWritesTheTargetAndKeepsTheLinks) {
  // cfg/settings.json -> ../middle.json (relative) -> <dir>/dotfiles/settings.json (absolute)
  const fs::path target = dir.write("dotfiles/settings.json", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_directories(dir / "cfg");
  fs::create_symlink(target, dir / "middle.json");
  // A relative link is resolved from the folder that holds it, here cfg, so ../middle.json means
  // the link placed directly in the temporary folder.
  fs::create_symlink("../middle.json", location);

  AppSettings s;
  s.me = Identity{"u", "U"};
  ASSERT_TRUE(s.save().has_value());
  EXPECT_TRUE(fs::is_symlink(location));
  EXPECT_TRUE(fs::is_symlink(dir / "middle.json"));
  // The content and the mode are checked on the file at the end of the chain, and the listings
  // below cover both the target's folder and the link's folder for leftovers.
  EXPECT_EQ(read_file(target), s.serialize());
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries(dir / "dotfiles"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(entries(dir / "cfg"), std::vector<std::string>{"settings.json"});

  // A link whose target does not exist yet gets its target created, as a plain write would.
  fs::remove(location);
  // fs::remove took away the link itself, not its target, which frees the name for a link to a
  // file that does not exist. Load treats such a link as a missing file and succeeds.
  fs::create_symlink(dir / "dotfiles/new.json", location);
  ASSERT_TRUE(AppSettings::load().has_value());
  ASSERT_TRUE(s.save().has_value());
  EXPECT_TRUE(fs::is_symlink(location));
  EXPECT_EQ(read_file(dir / "dotfiles/new.json"), s.serialize());
}

TEST_F(SettingsFile, SaveIntoAPipeWritesInPlace) {
  fs::create_directories(dir / "cfg");
  ASSERT_EQ(::mkfifo(location.c_str(), 0600), 0);
  // The reader must exist before the save. O_NONBLOCK lets this open return at once although no
  // writer is there yet, and an ordinary open for writing would wait until some reader appears.
  // Nothing drains the pipe until save has returned, so the text has to fit in the pipe's buffer.
  auto reader = open_file(location, O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  ASSERT_TRUE(AppSettings{}.save().has_value());
  // The 16 spare bytes make surplus output visible; a buffer of the exact size would cut it off
  // and still compare equal.
  std::string got(kDefaultsText.size() + 16, '\0');
  const ssize_t n = ::read(reader->get(), got.data(), got.size());
  // Checked before the cast below, where -1 would turn into an enormous size.
  ASSERT_GE(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, kDefaultsText);
  // Shows that the pipe was written to and not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(location));
}

TEST(AvatarTone, ToStringGivesTheStoredText) {
  const std::pair<AvatarTone, std::string> cases[] = {
      {AvatarTone::Blue, "blue"}, {AvatarTone::Teal, "teal"},     {AvatarTone::Amber, "amber"},
      {AvatarTone::Rose, "rose"}, {AvatarTone::Violet, "violet"},
  };
  // The expected side is a json::Value holding the text, so this checks the JSON string form of
  // the tone.
  for (const auto& [tone, text] : cases) EXPECT_EQ(to_string(tone), json::Value(text));
}

using testing::js;

// Parsed by js before use, so layout is free and each \n inside a description is a JSON escape for
// a line break. The schema mirrors the loading rules tested above: only Identity and TraySettings
// list required fields, lead_days runs from 0 to 255, and the optional me and language allow null.
constexpr std::string_view kAppSettingsSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "AppSettings",
  "type": "object",
  "properties": {
    "me": {"anyOf": [{"$ref": "#/$defs/Identity"}, {"type": "null"}]},
    "startup": {"$ref": "#/$defs/StartupSettings",
                "default": {"launch_at_login": false, "launch_silent": false}},
    "tray": {"$ref": "#/$defs/TraySettings", "default": {"close_action": "ask", "enabled": true}},
    "language": {"anyOf": [{"$ref": "#/$defs/Language"}, {"type": "null"}],
                 "description": "Preferred UI language. `None` = \"use the OS locale on next boot\".\nOnce the user picks a value in Settings (or first-run OS detection\nresolves), this is persisted explicitly."},
    "preview_features": {"type": "boolean", "default": false,
                         "description": "Master \"show preview features\" toggle. When false (default), surfaces\nthat don't yet have wired backends — Editor/Files/Backup/AI/Integrations/\nNotifications-master/Account/Advanced-experiments — render their stub\nchrome but the controls are locked. Opt-in so users only see what\nactually works in 1.0."},
    "auto_update": {"type": "boolean", "default": true,
                    "description": "Auto-check GitHub Releases for a newer version on launch. Defaults to\n`true` (matches the long-standing frontend default); persisted once the\nuser toggles it in Settings → Updates or the first-run wizard."},
    "notifications": {"$ref": "#/$defs/NotificationSettings",
                      "default": {"categories": {"ai": true, "assignment": true, "due_soon": true, "mentions": true, "overdue": true, "plugin": true, "sprint": true, "updates": true}, "enabled": false, "lead_days": 1, "quiet_hours": {"enabled": false, "end": "07:00", "start": "22:00"}, "sound": true},
                      "description": "Desktop notification routing. Master opt-in is intentionally false by\ndefault; category defaults are ready once the user grants OS permission."}
  },
  "$defs": {
    "AvatarTone": {"type": "string", "enum": ["blue", "teal", "amber", "rose", "violet"],
                   "description": "The five avatar accent tones offered in the first-run wizard + Settings.\nMaps to the `--cat-*` palette via `.cv-av[data-tone=…]` on the frontend."},
    "CloseAction": {"oneOf": [
      {"type": "string", "const": "ask", "description": "Ask the user via the first-time-close prompt."},
      {"type": "string", "const": "exit", "description": "Quit the process."},
      {"type": "string", "const": "minimize", "description": "Hide the window; keep the app running in the tray."}]},
    "Identity": {"type": "object",
      "properties": {
        "id": {"type": "string", "description": "Short, slug-style user id. Used as the value stored inside\neach task's `assignees: [...]` list."},
        "display_name": {"type": "string"},
        "avatar_tone": {"$ref": "#/$defs/AvatarTone", "default": "blue",
                        "description": "Avatar accent tone used by UI affordances (sidebar avatar, comment\nauthorship chips). Back-compat: settings.json written before this field\nexisted deserialize to the default tone."}},
      "required": ["id", "display_name"]},
    "Language": {"type": "string", "enum": ["en", "fr", "ko"],
                 "description": "Supported UI languages. Stays in lockstep with the frontend `Lang` union\nin `src/lib/i18n/index.ts` and the locale bundles under\n`src/lib/i18n/locales/`."},
    "NotificationCategories": {"type": "object", "properties": {
      "due_soon": {"type": "boolean", "default": true},
      "overdue": {"type": "boolean", "default": true},
      "mentions": {"type": "boolean", "default": true},
      "assignment": {"type": "boolean", "default": true},
      "sprint": {"type": "boolean", "default": true},
      "ai": {"type": "boolean", "default": true},
      "plugin": {"type": "boolean", "default": true},
      "updates": {"type": "boolean", "default": true}}},
    "NotificationSettings": {"type": "object", "properties": {
      "enabled": {"type": "boolean", "default": false},
      "sound": {"type": "boolean", "default": true},
      "lead_days": {"type": "integer", "format": "uint8", "minimum": 0, "maximum": 255, "default": 1},
      "quiet_hours": {"$ref": "#/$defs/QuietHoursSettings",
                      "default": {"enabled": false, "end": "07:00", "start": "22:00"}},
      "categories": {"$ref": "#/$defs/NotificationCategories",
                     "default": {"ai": true, "assignment": true, "due_soon": true, "mentions": true, "overdue": true, "plugin": true, "sprint": true, "updates": true}}}},
    "QuietHoursSettings": {"type": "object", "properties": {
      "enabled": {"type": "boolean", "default": false},
      "start": {"type": "string", "default": "22:00"},
      "end": {"type": "string", "default": "07:00"}}},
    "StartupSettings": {"type": "object",
      "properties": {
        "launch_at_login": {"type": "boolean", "default": false},
        "launch_silent": {"type": "boolean", "default": false}},
      "description": "Startup-with-OS behavior. `launch_silent` is only meaningful when\n`launch_at_login` is true — when both are set the autostart entry\nfires the binary with `--silent` so the window stays hidden and only\nthe tray icon is visible."},
    "TraySettings": {"type": "object",
      "properties": {"enabled": {"type": "boolean"}, "close_action": {"$ref": "#/$defs/CloseAction"}},
      "required": ["enabled", "close_action"],
      "description": "Tray + window-close behavior."}
  }
})json";

TEST(SettingsSchema, AppSettingsRootCarriesEveryDefinition) {
  EXPECT_EQ(schema::root_schema<AppSettings>(), js(kAppSettingsSchema));
}

// Each type's own root holds the same body as its definition inside AppSettings, with only the
// definitions it refers to itself.
TEST(SettingsSchema, EachTypeRootMatchesItsDefinition) {
  struct Case {
    std::string name;
    json::Value root;
    // Names in the order the root's items() gives them: NotificationCategories comes before
    // QuietHoursSettings, although quiet_hours is the earlier field.
    std::vector<std::string> defs;
  };
  const Case cases[] = {
      {"Identity", schema::root_schema<Identity>(), {"AvatarTone"}},
      {"AvatarTone", schema::root_schema<AvatarTone>(), {}},
      {"Language", schema::root_schema<Language>(), {}},
      {"StartupSettings", schema::root_schema<StartupSettings>(), {}},
      {"TraySettings", schema::root_schema<TraySettings>(), {"CloseAction"}},
      {"CloseAction", schema::root_schema<CloseAction>(), {}},
      {"NotificationSettings",
       schema::root_schema<NotificationSettings>(),
       {"NotificationCategories", "QuietHoursSettings"}},
      {"QuietHoursSettings", schema::root_schema<QuietHoursSettings>(), {}},
      {"NotificationCategories", schema::root_schema<NotificationCategories>(), {}},
  };
  const json::Value all = js(kAppSettingsSchema)["$defs"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the keys are erased below while the cases are const.
    json::Value root = c.root;
    EXPECT_EQ(root["title"], c.name);
    EXPECT_EQ(root["$schema"], std::string(schema::kDialect));
    std::vector<std::string> defs;
    // A type that refers to no other has no "$defs" key; the list then stays empty and must match
    // an empty expectation.
    if (root.contains("$defs")) {
      for (const auto& [k, v] : root["$defs"].items()) {
        defs.push_back(k);
        EXPECT_EQ(v, all[k]) << k;
      }
    }
    EXPECT_EQ(defs, c.defs);
    // These three keys belong to a root alone. Once they are gone, the rest must equal the entry
    // under "$defs", which is looked up by the case name.
    root.erase("title");
    root.erase("$schema");
    root.erase("$defs");
    EXPECT_EQ(root, all[c.name]);
  }
}

}  // namespace
}  // namespace corvane::settings
