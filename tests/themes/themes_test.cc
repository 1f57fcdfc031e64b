/*
 * These tests pin down how themes are parsed, written back, looked up among the built-ins and
 * merged with the files in a project's .corvane/themes folder. The first groups work on text and
 * built-in data alone, while the ProjectThemes group writes files into a temporary folder and
 * passes it, opened anew for each call, to list_themes and read_theme. Listing and reading are
 * checked side by side because they treat the same folder differently: they pick different files
 * for a shared id, and an invalid file is reported by the list alone. Many checks compare exact
 * text, so a change in sort order, number format or message wording shows up here.
 */
#include "themes/themes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/diag.h"
#include "support/temp_dir.h"

namespace corvane::themes {
namespace {

using testing::TempDir;

// The project folder opened as a command opens it.
store::RootDir at(const std::filesystem::path& root) { return store::RootDir::open(root).value(); }

// Keeps the order of the list, so one comparison with an expected vector checks both which themes
// are present and how they are sorted.
std::vector<std::string> names_of(const std::vector<ThemeSummary>& list) {
  std::vector<std::string> out;
  for (const ThemeSummary& s : list) out.push_back(s.name);
  return out;
}

// Returns a pointer into the caller's list, or null when no entry has the id. The list must
// outlive the pointer and must not be reassigned while it is in use.
const ThemeSummary* find_id(const std::vector<ThemeSummary>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// These are display names, not ids, in the order the list must return them. Bytes decide that
// order: "Paper" precedes "Patient" because p sorts before t. Project tests reuse this vector to
// show that a folder added nothing and replaced nothing.
const std::vector<std::string> kBuiltinNames{
    "Aurora",         "Directed Energy",        "Hot Dog Stand", "Paper",       "Patient Geometry Dark",
    "Patient Geometry Light", "Slate",          "Turned Down",   "Vantril",     "Windows XP"};

// Holds just the five required members. It is passed to fmt::format as an argument, never as the
// format string, so its braces need no doubling.
constexpr std::string_view kMinimal =
    R"({"id": "mine", "name": "Mine", "version": "1", "base": "light", "tokens": {}})";

TEST(BuiltinThemes, AreTheTenThemesSortedByName) {
  const std::vector<ThemeSummary> list = builtin_themes();
  EXPECT_EQ(names_of(list), kBuiltinNames);
  for (const ThemeSummary& s : list) EXPECT_TRUE(s.builtin) << s.id;
}

// The token counts go with the two flags: 32 tokens have neither group, 35 include the inverse
// surface, and 39 include the solid status fills as well. Adding or removing a built-in token
// means changing the count here.
TEST(BuiltinThemes, HoldWhatTheirTableFixes) {
  struct Want {
    const char* id;
    ThemeBase base;
    const char* author;
    std::size_t tokens;
    bool inverse;
    bool fills;
  };
  const Want wants[] = {
      {"aurora", ThemeBase::Dark, "Corvane", 32, false, false},
      {"directed-energy", ThemeBase::Dark, "Corvane", 32, false, false},
      {"hot-dog-stand", ThemeBase::Light, "Corvane", 39, true, true},
      {"paper", ThemeBase::Light, "Corvane", 39, true, true},
      {"patient-geometry-dark", ThemeBase::Dark, "Corvane", 39, true, true},
      {"patient-geometry-light", ThemeBase::Light, "Corvane", 39, true, true},
      {"slate", ThemeBase::Dark, "Corvane", 39, true, true},
      {"turned-down", ThemeBase::Dark, "Corvane", 35, true, false},
      {"vantril", ThemeBase::Dark, "Vantril Industries", 35, true, false},
      {"windows-xp", ThemeBase::Light, "Corvane", 39, true, true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    // The result has two layers: the outer one carries an error, the inner one is empty when no
    // theme has the id. Both must be checked before the double dereference below.
    auto m = builtin_theme(w.id);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    ASSERT_TRUE(m->has_value());
    const ThemeManifest& t = **m;
    EXPECT_EQ(t.id, w.id);
    EXPECT_EQ(t.base, w.base);
    EXPECT_EQ(t.author, w.author);
    EXPECT_EQ(t.version, "1.0.0");
    EXPECT_TRUE(t.schema.has_value());
    EXPECT_EQ(t.tokens.size(), w.tokens);
    EXPECT_EQ(t.tokens.contains("--surface-inverse"), w.inverse);
    EXPECT_EQ(t.tokens.contains("--status-success-solid"), w.fills);
    EXPECT_TRUE(t.tokens.contains("--task-blocked"));
    // Only the two patient-geometry themes carry motion and radii, so the id prefix gives the
    // expected answer for both.
    const bool geometry = std::string_view(w.id).starts_with("patient-geometry");
    EXPECT_EQ(t.motion.has_value(), geometry);
    EXPECT_EQ(t.radii.has_value(), geometry);
  }
  auto aurora = builtin_theme("aurora").value().value();
  EXPECT_EQ(aurora.tokens.at("--surface-canvas"), "#050816");
  EXPECT_EQ(aurora.tokens.at("--accent-default"), "#a06bff");
  EXPECT_EQ(aurora.tokens.at("--border-subtle"), "rgba(167, 176, 195, 0.08)");
  auto hds = builtin_theme("hot-dog-stand").value().value();
  EXPECT_EQ(hds.tokens.at("--surface-canvas"), "#ffff00");
  EXPECT_EQ(hds.tokens.at("--accent-default"), "#ff0000");
  EXPECT_EQ(hds.tokens.at("--text-primary"), "#000000");
  EXPECT_EQ(hds.tokens.at("--corvane-beam"),
            "linear-gradient(90deg, #ff0000 0%, #ffd500 50%, #ff0000 100%)");
}

// A miss is a success holding an empty value, not an error. Letter case, an added extension, an
// empty id and a path prefix all miss.
TEST(BuiltinThemes, LookupIsByExactFileName) {
  for (const char* id : {"Aurora", "aurora.json", "", "../aurora", "nope"}) {
    SCOPED_TRACE(id);
    auto m = builtin_theme(id);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
  }
}

TEST(ThemeManifest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The array form lists the fields by position: $schema, id, name, author, version, base, tokens.
  // Its null is accepted because it falls on the optional author, and motion and radii may be left
  // off the end; six elements leave tokens without a value. Unknown and repeated fields are
  // refused at the top level, and inside radii too. A base may also be written as a one-key map
  // with a null value.
  const Case cases[] = {
      {"minimal", std::string(kMinimal), true},
      {"array form", R"(["s", "i", "n", null, "1", "dark", {}])", true},
      {"array too short", R"(["s", "i", "n", null, "1", "dark"])", false},
      {"unknown top-level field",
       R"({"id": "a", "name": "A", "version": "1", "base": "dark", "tokens": {}, "description": "x"})",
       false},
      {"unknown radii field",
       R"({"id": "a", "name": "A", "version": "1", "base": "dark", "tokens": {}, "radii": {"sm": 2, "full": 999}})",
       false},
      {"unknown motion field",
       R"({"id": "a", "name": "A", "version": "1", "base": "dark", "tokens": {}, "motion": {"speed": 1}})",
       false},
      {"duplicate field",
       R"({"id": "a", "id": "b", "name": "A", "version": "1", "base": "dark", "tokens": {}})", false},
      {"duplicate radii field",
       R"({"id": "a", "name": "A", "version": "1", "base": "dark", "tokens": {}, "radii": {"sm": 1, "sm": 2}})",
       false},
      {"missing tokens", R"({"id": "a", "name": "A", "version": "1", "base": "dark"})", false},
      {"token not a string",
       R"({"id": "a", "name": "A", "version": "1", "base": "dark", "tokens": {"--x": 1}})", false},
      {"required null",
       R"({"id": "a", "name": null, "version": "1", "base": "dark", "tokens": {}})", false},
      {"optional nulls",
       R"({"$schema": null, "id": "a", "name": "A", "author": null, "version": "1", "base": "dark", "tokens": {}, "motion": null, "radii": null})",
       true},
      {"base in another case",
       R"({"id": "a", "name": "A", "version": "1", "base": "Dark", "tokens": {}})", false},
      {"base as a map", R"({"id": "a", "name": "A", "version": "1", "base": {"light": null}, "tokens": {}})",
       true},
      {"byte-order mark", fmt::format("\xEF\xBB\xBF{}", kMinimal), false},
      {"trailing text", fmt::format("{} x", kMinimal), false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ThemeManifest::parse(c.text);
    // The conditional keeps error() from being called on a result that holds a value, which is the
    // situation when a case expected to fail parses after all.
    EXPECT_EQ(m.has_value(), c.valid) << (m ? "" : m.error().to_string());
  }
  // The text lacks id, name and version; the message names only id.
  auto missing = ThemeManifest::parse(R"({"tokens": {}, "base": "dark"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `id`");
}

// Token names are free keys, so a repeated one is not an error as a repeated field is: the second
// --text-primary wins.
TEST(ThemeManifest, TokensKeepTheLaterValueAndSortByName) {
  auto m = ThemeManifest::parse(
      R"({"id": "a", "name": "A", "version": "1", "base": "dark",
          "tokens": {"--z": "1", "--text-primary": "#111111", "--text-primary": "#222222"}})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->to_value()["tokens"].dump(), R"({"--text-primary":"#222222","--z":"1"})");
}

TEST(ThemeManifest, WritingForm) {
  auto geometry = builtin_theme("patient-geometry-dark").value().value().to_value();
  // The multiplier is held in single precision, so 1.15 appears as its nearest float once widened
  // for writing. Whole radii keep a decimal point for the same reason: they are written as
  // floating-point numbers.
  EXPECT_EQ(geometry["motion"].dump(), R"({"multiplier":1.149999976158142})");
  EXPECT_EQ(geometry["radii"].dump(), R"({"lg":14.0,"md":10.0,"sm":8.0,"xl":18.0})");

  struct Case {
    const char* extra;
    const char* want;  // the whole written value less the five required members
  };
  // A null motion is dropped on writing, while an empty object stays as an empty object. The radii
  // 1e39 and -1e39 exceed the largest float, about 3.4e38, and are written as null, since JSON has
  // no infinity. They still parse without an error.
  const Case cases[] = {
      {R"("motion": null)", R"({})"},
      {R"("motion": {})", R"({"motion":{}})"},
      {R"("radii": {"sm": 1e39, "md": -1e39, "lg": 2})", R"({"radii":{"lg":2.0,"md":null,"sm":null}})"},
      {R"("$schema": "s", "author": "me")", R"({"$schema":"s","author":"me"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // The doubled braces come out as single ones, and the last placeholder receives the extra
    // members of the case.
    auto m = ThemeManifest::parse(
        fmt::format(R"({{"id": "a", "name": "A", "version": "1", "base": "dark", "tokens": {{}}, {}}})",
                    c.extra));
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    json::Value v = m->to_value();
    // Removing the five required members leaves only what the case added, so an unexpected extra
    // member would also fail the comparison.
    for (const char* key : {"id", "name", "version", "base", "tokens"}) v.erase(key);
    EXPECT_EQ(v.dump(), c.want);
  }
  EXPECT_EQ(ThemeSummary({"a", "A", ThemeBase::Light, false}).to_value().dump(),
            R"({"base":"light","builtin":false,"id":"a","name":"A"})");
}

// GoogleTest builds a new fixture object for each test, so theme files written by one test are not
// shared through dir_ with another.
class ProjectThemes : public ::testing::Test {
 protected:
  // File name and id are separate arguments so that tests can make them disagree. The values go
  // into the JSON unescaped and must not contain quotes or backslashes.
  void theme(std::string_view file, std::string_view id, std::string_view name,
             std::string_view base = "dark") {
    dir_.write(fmt::format(".corvane/themes/{}", file),
               fmt::format(R"({{"id": "{}", "name": "{}", "version": "1", "base": "{}", "tokens": {{}}}})",
                           id, name, base));
  }
  TempDir dir_;
};

// A missing theme folder counts as an empty one, not as a failure. Unlike builtin_theme,
// read_theme reports an unknown id as an error.
TEST_F(ProjectThemes, WithoutAThemeFolderOnlyTheBuiltinsAreListed) {
  auto list = list_themes(at(dir_.path()));
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(names_of(*list), kBuiltinNames);
  auto aurora = read_theme(at(dir_.path()), "aurora");
  ASSERT_TRUE(aurora.has_value());
  EXPECT_EQ(aurora->name, "Aurora");
  auto upper = read_theme(at(dir_.path()), "Aurora");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().to_string(), "internal error: theme not found: Aurora");
}

TEST_F(ProjectThemes, AProjectFileReplacesTheBuiltinOfItsId) {
  theme("mine.json", "slate", "Alpha", "light");
  auto list = list_themes(at(dir_.path()));
  ASSERT_TRUE(list.has_value());
  // The count stays at ten because the project theme takes the place of the built-in with the same
  // id. It is sorted by its new name, and "Alpha" comes before "Aurora".
  ASSERT_EQ(list->size(), 10u);
  EXPECT_EQ(list->front(), (ThemeSummary{"slate", "Alpha", ThemeBase::Light, false}));
  auto slate = read_theme(at(dir_.path()), "slate");
  ASSERT_TRUE(slate.has_value());
  EXPECT_EQ(slate->name, "Alpha");
}

TEST_F(ProjectThemes, FilesAreFoundByTheIdTheyHold) {
  theme("foo.json", "bar", "Bar");
  EXPECT_TRUE(read_theme(at(dir_.path()), "bar").has_value());
  EXPECT_FALSE(read_theme(at(dir_.path()), "foo").has_value());
}

// The extra description field makes the file invalid, so its id never displaces the built-in
// slate. The inner block ends the first capture before the second begins, which leaves the second
// holding only events from read_theme.
TEST_F(ProjectThemes, InvalidFilesAreSkippedWithAWarningInTheListOnly) {
  dir_.write(".corvane/themes/bad.json",
             R"({"id": "slate", "name": "Bad", "version": "1", "base": "dark", "tokens": {}, "description": "x"})");
  {
    diag::ScopedCapture capture;
    auto list = list_themes(at(dir_.path()));
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(find_id(*list, "slate")->builtin);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "corvane_lib::themes::fs");
    EXPECT_EQ(events[0].message, "skipping invalid theme JSON");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].first, "path");
    EXPECT_EQ(events[0].fields[0].second, path_text(dir_ / ".corvane/themes/bad.json"));
  }
  diag::ScopedCapture capture;
  auto slate = read_theme(at(dir_.path()), "slate");
  ASSERT_TRUE(slate.has_value());
  EXPECT_EQ(slate->name, "Slate");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(ProjectThemes, OnlyFilesWithTheExactJsonExtensionCount) {
  theme("x.JSON", "upper", "Upper");
  theme("x.json.bak", "backup", "Backup");
  // In std::filesystem a name that is only a leading dot and letters has no extension, so ".json"
  // does not count as a JSON file.
  theme(".json", "dot", "Dot");
  // These bytes are not valid UTF-8. Such a file is passed over without the warning that malformed
  // theme JSON gets, and so is a folder whose name ends in .json.
  dir_.write(".corvane/themes/bytes.json", "\xFF\xFE");
  std::filesystem::create_directories(dir_ / ".corvane/themes/folder.json");
  diag::ScopedCapture capture;
  auto list = list_themes(at(dir_.path()));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(names_of(*list), kBuiltinNames);
  EXPECT_TRUE(capture.events().empty());
  for (const char* id : {"upper", "backup", "dot"}) EXPECT_FALSE(read_theme(at(dir_.path()), id));
}

TEST_F(ProjectThemes, ThemesBehindALinkLeadingOutOfTheProjectAreNotRead) {
  namespace fs = std::filesystem;
  const std::string text =
      R"({"id": "far", "name": "Far", "version": "1", "base": "dark", "tokens": {}})";
  dir_.write("outside/far.json", text);
  // The project root is a subfolder here, which makes "outside" a sibling beyond the root though
  // still within the temporary folder.
  const fs::path root = dir_ / "p";
  dir_.write("p/assets/near.json",
             R"({"id": "near", "name": "Near", "version": "1", "base": "dark", "tokens": {}})");
  fs::create_directories(root / ".corvane/themes");
  fs::create_symlink(dir_ / "outside/far.json", root / ".corvane/themes/far.json");
  // A relative link target is resolved from the folder holding the link, so this one climbs out of
  // .corvane/themes and lands in p/assets.
  fs::create_symlink("../../assets/near.json", root / ".corvane/themes/near.json");
  auto list = list_themes(at(root));
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(find_id(*list, "far"), nullptr);
  EXPECT_NE(find_id(*list, "near"), nullptr) << "a link that stays inside is read";
  EXPECT_FALSE(read_theme(at(root), "far").has_value());

  // The old folder must go before a link can take its name. remove_all deletes links without
  // following them, so outside/far.json survives for the second half, where the theme folder
  // itself leads out of the project and is treated as if absent.
  fs::remove_all(root / ".corvane/themes");
  fs::create_directory_symlink(dir_ / "outside", root / ".corvane/themes");
  list = list_themes(at(root));
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(names_of(*list), kBuiltinNames);
  EXPECT_FALSE(read_theme(at(root), "far").has_value());
}

// Even a built-in id fails to read here, because the error from the folder is returned rather than
// falling back to the built-ins. Only the start of the message is compared, leaving the rest free
// to vary.
TEST_F(ProjectThemes, AThemeFolderThatIsAFileFailsBothCalls) {
  dir_.write(".corvane/themes", "not a folder");
  const std::string want = fmt::format("filesystem error at {}", path_text(dir_ / ".corvane/themes"));
  auto list = list_themes(at(dir_.path()));
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().to_string().starts_with(want)) << list.error().to_string();
  auto read = read_theme(at(dir_.path()), "aurora");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().to_string().starts_with(want)) << read.error().to_string();
}

TEST_F(ProjectThemes, OfTwoFilesWithOneIdTheListKeepsTheLastAndTheReadTheFirst) {
  theme("one.json", "twin", "One");
  theme("two.json", "twin", "Two");
  auto list = list_themes(at(dir_.path()));
  ASSERT_TRUE(list.has_value());
  const ThemeSummary* listed = find_id(*list, "twin");
  ASSERT_NE(listed, nullptr);
  // The list holds a single entry per id, even when two project files claim it.
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& s) { return s.id == "twin"; }), 1);
  auto read = read_theme(at(dir_.path()), "twin");
  ASSERT_TRUE(read.has_value());
  // The folder's listing order decides which is which; the two never agree.
  EXPECT_NE(read->name, listed->name);
}

// Upper case sorts before lower case, so "Zeta" precedes "beta". The two themes named "Same" sit
// in files whose order is the reverse of their ids, which shows that the id settles the tie and
// not the file name.
TEST_F(ProjectThemes, NamesSortByteWiseAndTiesById) {
  theme("a.json", "b-beta", "beta");
  theme("b.json", "z-zeta", "Zeta");
  theme("c.json", "same-2", "Same");
  theme("d.json", "same-1", "Same");
  auto list = list_themes(at(dir_.path()));
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const ThemeSummary& s : *list) {
    if (!s.builtin) ids.push_back(s.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"same-1", "same-2", "z-zeta", "b-beta"}));
}

}  // namespace
}  // namespace corvane::themes
