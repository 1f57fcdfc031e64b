/*
 * Checks how embedded starters and default templates reach a project folder. Seed dates are first
 * pinned with literal strings, and the install tests then reuse apply_seed_dates to build the
 * bytes they expect. Those tests read the written folder back into a map of relative path to
 * content and compare it with the embedded tree, so missing, extra and altered files all show up.
 * Others cover refused names, files already in place, and a copy that fails halfway. Tests that
 * compare dated content either pin the clock before installing or pass the instant in directly.
 */
#include "templates/starter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/temp_dir.h"
#include "templates/templates.h"

namespace corvane::templates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// 2026-03-09T14:05:31.250Z
const Instant kNow = Instant::from_parts(Date{2026, 3, 9}, 14, 5, 31, 250'000'000);

// Keeps the nanoseconds, so the pinned clock really stands at 31.25 seconds and the code under
// test has a fraction to drop.
platform::SysTime sys_time(Instant i) {
  return platform::SysTime(std::chrono::seconds(i.secs) + std::chrono::nanoseconds(i.nanos));
}

// The folder at `path`, created as needed and opened as a project's root is.
store::RootDir opened(const fs::path& path) {
  // Does nothing when the folder already exists, so a test may open the same path repeatedly or
  // open one it has already put files in.
  fs::create_directories(path);
  return store::RootDir::open(path).value();
}

// Every regular file below `dir`, by path relative to it.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  // Folders themselves leave no entry, so an empty folder is invisible to the comparisons made
  // with this map.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// Every file of an embedded folder, by path relative to `prefix`.
void embedded_files(const templates::Entry& folder, std::string_view prefix,
                    std::map<std::string, std::string>& out) {
  // Recurses with the original prefix, not the subfolder's path, so nested files keep their
  // subfolders in the key.
  for (const templates::Entry& e : folder.entries) {
    if (e.is_dir) {
      embedded_files(e, prefix, out);
    } else {
      // Entry paths are full paths in the embedded tree, and the extra 1 drops the slash: with
      // prefix "project/sample", "project/sample/docs/PRD.md" becomes "docs/PRD.md". Each file
      // must therefore lie below the prefix.
      out[std::string(e.path.substr(prefix.size() + 1))] = std::string(e.bytes());
    }
  }
}

// Offsets are calendar days and cross month ends: 21 days before 9 March is 16 February, and 60
// days after is 8 May. A shifted timestamp keeps the time of day and loses the fraction. Text that
// is not exactly a seed placeholder must come through byte for byte, since {{title}} and the like
// belong to a later rendering step.
TEST(SeedDates, FillsDatesAndTimestampsFromOneNow) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"{{date}}", "2026-03-09"},
      {"{{date-21}}", "2026-02-16"},
      {"{{date+60}}", "2026-05-08"},
      {"{{date+0}} {{date-0}}", "2026-03-09 2026-03-09"},
      {"{{date+3}} and {{date-3}}", "2026-03-12 and 2026-03-06"},
      {"{{ts}}", "2026-03-09T14:05:31Z"},
      {"{{ts-1}}", "2026-03-08T14:05:31Z"},
      {"{{ts+30}}", "2026-04-08T14:05:31Z"},
      {"{{{date}}}", "{2026-03-09}"},
      {"due: {{date+1}}\n", "due: 2026-03-10\n"},
      // Everything else stays, template placeholders included.
      {"{{ date }} {{dates}} {{date+}} {{Date}} {{now}} {{title}} {date}",
       "{{ date }} {{dates}} {{date+}} {{Date}} {{now}} {{title}} {date}"},
      {"{{date+1x}} {{ts-}} {{date--1}}", "{{date+1x}} {{ts-}} {{date--1}}"},
      // Only ASCII digits count; an Arabic-Indic three is no day count.
      {"{{date+\u0663}}", "{{date+\u0663}}"},
      // Offsets beyond the four-digit years, or beyond 64 bits, are left as written.
      {"{{date+3000000}} {{ts-800000}}", "{{date+3000000}} {{ts-800000}}"},
      {"{{date+99999999999999999999}}", "{{date+99999999999999999999}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(apply_seed_dates(c.input, kNow), c.want);
  }
}

// "empty" is a valid choice with nothing to copy, so it must succeed and not be reported as an
// unknown name. The folder itself exists because opened() creates it.
TEST(InstallStarter, EmptyWritesNothing) {
  TempDir dir;
  ASSERT_TRUE(check_starter("empty").has_value());
  ASSERT_TRUE(install_starter(opened(dir / "new"), "empty").has_value());
  EXPECT_TRUE(fs::is_empty(dir / "new"));
}

// Several of these names would resolve if simply joined onto the embedded tree's path, such as
// "sample/docs" or "sample/", and others are folders elsewhere in that tree. A name has to match a
// starter folder exactly, including its letter case.
TEST(InstallStarter, RefusesAnythingButTheNameOfAStarterFolder) {
  TempDir dir;
  const std::string names[] = {"",
                               "nope",
                               "Sample",
                               ".",
                               "..",
                               "sample/docs",
                               "sample/",
                               "/sample",
                               "../sample",
                               "sample\\docs",
                               "project",
                               "task",
                               "EMPTY",
                               "empty/",
                               "sample/tasks/T-001.md"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string want = "unknown project starter: " + name;
    auto checked = check_starter(name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), OpError::Kind::Internal);
    EXPECT_EQ(checked.error().message(), want);
    // The same folder is reopened for each name, so the emptiness check below also covers the
    // names tried before.
    auto installed = install_starter(opened(dir / "new"), name);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message(), want);
    EXPECT_TRUE(fs::is_empty(dir / "new"));
  }
}

TEST(InstallStarter, CopiesEveryFileWithItsDatesFilledIn) {
  platform::ScopedClock clock([] { return sys_time(kNow); });
  struct Case {
    const char* name;
    std::size_t files;
  };
  for (const Case c : {Case{"sample", 39}, Case{"marketing", 35}, Case{"personal", 27}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(check_starter(c.name).has_value());
    TempDir dir;
    // Three levels that do not exist yet, which opened() creates before the install.
    const fs::path root = dir / "not" / "yet" / "there";
    auto installed = install_starter(opened(root), c.name);
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();

    const std::string prefix = std::string("project/") + c.name;
    std::map<std::string, std::string> want;
    embedded_files(*templates::find(templates::starters_tree(), prefix), prefix, want);
    // Applied to each file whatever its extension, whereas the copy dates just Markdown. The two
    // agree as long as no other kind of starter file contains a seed placeholder.
    for (auto& [path, bytes] : want) bytes = apply_seed_dates(bytes, kNow);
    const auto got = files_below(root);
    // The fixed count catches a file lost from the embedded tree itself: both maps would shrink
    // together and still compare equal.
    EXPECT_EQ(got.size(), c.files);
    EXPECT_EQ(got, want);
    for (const auto& [path, bytes] : got) {
      // A mistyped seed such as {{dates}} is left as written on both sides of the comparison
      // above, so this is the check that finds it.
      EXPECT_EQ(bytes.find("{{"), std::string::npos) << path;
    }
  }
}

// The rest of the starter is still copied around the existing file. The total stays 39 because the
// user's T-001 takes the place of the starter's own.
TEST(InstallStarter, NeverOverwritesAFileAlreadyThere) {
  TempDir dir;
  dir.write("tasks/T-001.md", "my own task\n");
  ASSERT_TRUE(install_starter(opened(dir.path()), "sample").has_value());
  EXPECT_EQ(read_file(dir / "tasks/T-001.md"), "my own task\n");
  EXPECT_EQ(files_below(dir.path()).size(), 39u);
}

// A plain file named "tasks" makes it impossible to create that folder. The error names the
// folder, and what was copied before it stays: there is no rollback.
TEST(InstallStarter, FailedFolderStopsTheCopyAndKeepsWhatWasWritten) {
  TempDir dir;
  dir.write("tasks", "a file where the tasks folder goes");
  auto installed = install_starter(opened(dir.path()), "sample");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(installed.error().path(), path_text(dir / "tasks"));
  // Folders come in byte order: docs, epics, milestones and sprints were copied before tasks.
  EXPECT_TRUE(fs::exists(dir / "sprints/SP-003.md"));
  EXPECT_EQ(read_file(dir / "tasks"), "a file where the tasks folder goes");
}

TEST(CopyEmbeddedDir, StripsThePrefixByComponentsAndDatesOnlyMarkdownText) {
  // These arrays are static because constexpr entries can refer only to objects with static
  // storage.
  static constexpr unsigned char kDate[] = {'{', '{', 'd', 'a', 't', 'e', '}', '}'};
  // The byte 0xff cannot occur in UTF-8, so the file has a Markdown name but is not text, and its
  // placeholder must survive.
  static constexpr unsigned char kBinary[] = {'{', '{', 'd', 'a', 't', 'e', '}', '}', 0xff};
  static constexpr templates::Entry kSub[] = {{.path = "p/s/sub/d.md", .data = kDate}};
  static constexpr templates::Entry kStarter[] = {
      {.path = "other/e.md", .data = kDate},  // not below the prefix: kept whole
      {.path = "p/s/A.MD", .data = kDate},    // any letter case of "md"
      {.path = "p/s/b.md", .data = kBinary},  // not UTF-8: copied as it is
      {.path = "p/s/c.txt", .data = kDate},   // not Markdown
      {.path = "p/s/empty.md"},               // no bytes at all
      {.path = "p/s/sub", .is_dir = true, .entries = kSub},
      {.path = "p/sx/f.md", .data = kDate},  // shares characters, not a component
  };
  const templates::Entry folder{.path = "p/s", .is_dir = true, .entries = kStarter};
  TempDir dir;
  ASSERT_TRUE(copy_embedded_dir(folder, "p/s", opened(dir.path()), kNow).has_value());
  const std::map<std::string, std::string> want{
      {"other/e.md", "2026-03-09"}, {"A.MD", "2026-03-09"}, {"b.md", std::string("{{date}}\xff")},
      {"c.txt", "{{date}}"},        {"empty.md", ""},       {"sub/d.md", "2026-03-09"},
      {"p/sx/f.md", "2026-03-09"},
  };
  // Comparing whole maps also proves that no file was written under a second path.
  EXPECT_EQ(files_below(dir.path()), want);
}

// The expected rows follow the listing's order: tasks before documents, and by label within a
// kind. The task templates show their id as label. Their {{date}} and {{now}} must still be there,
// as they are filled in when a template is used and not when it is installed.
TEST(DefaultTemplates, ListAsShippedWithTheirPlaceholdersKept) {
  TempDir dir;
  ASSERT_TRUE(install_default_templates(opened(dir.path())).has_value());
  struct Case {
    templates::TemplateKind kind;
    const char* id;
    const char* label;
    std::optional<std::string> description;
    std::vector<std::string> variables;
  };
  using K = templates::TemplateKind;
  const Case want[] = {
      {K::Task,
       "bug-report",
       "bug-report",
       std::nullopt,
       {"actual", "expected", "id", "now", "steps", "summary", "title"}},
      {K::Task,
       "meeting-notes",
       "meeting-notes",
       std::nullopt,
       {"agenda", "attendees", "date", "id", "now", "title"}},
      {K::Task, "sprint", "sprint", std::nullopt, {"goal", "id", "now", "title"}},
      {K::Task, "weekly-review", "weekly-review", std::nullopt, {"date", "id", "now", "title"}},
      {K::Doc, "onboarding", "Onboarding", "New-teammate onboarding guide", {"buddy", "title"}},
      {K::Doc, "readme", "README", "Project root README", {"summary", "title"}},
  };
  std::vector<templates::Template> got;
  for (K kind : {K::Task, K::Doc}) {
    auto list = templates::list_templates(opened(dir.path()), kind);
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    got.insert(got.end(), list->begin(), list->end());
  }
  // Fatal, because the loop indexes want by positions in got.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i], (templates::Template{want[i].id, want[i].kind, want[i].label,
                                           want[i].description, want[i].variables}));
    // The embedded path is the kind's name, the id and the extension, for example
    // "task/bug-report.md". Comparing with those bytes shows that installing does not run the seed
    // dates over templates.
    const std::string rel = std::string(record::enum_name(want[i].kind)) + "/" + want[i].id + ".md";
    EXPECT_EQ(read_file(templates::template_dir(dir.path(), want[i].kind) /
                        (std::string(want[i].id) + ".md")),
              templates::find(templates::starters_tree(), rel)->bytes());
  }
}

TEST(DefaultTemplates, KeepsATemplateTheUserEdited) {
  TempDir dir;
  dir.write(".corvane/templates/task/bug-report.md", "edited\n");
  ASSERT_TRUE(install_default_templates(opened(dir.path())).has_value());
  EXPECT_EQ(read_file(dir / ".corvane/templates/task/bug-report.md"), "edited\n");
  // Four task and two document templates, the edited one included: keeping it does not stop the
  // others from being installed.
  EXPECT_EQ(files_below(dir / ".corvane/templates").size(), 6u);
}

// The blocking file is .corvane/templates, but the error names the folder that was being created,
// the task folder one level further down.
TEST(DefaultTemplates, FolderThatCannotBeCreatedIsAnErrorOnThatFolder) {
  TempDir dir;
  dir.write(".corvane/templates", "not a folder");
  auto installed = install_default_templates(opened(dir.path()));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(installed.error().path(), path_text(dir / ".corvane/templates/task"));
}

}  // namespace
}  // namespace corvane::templates
