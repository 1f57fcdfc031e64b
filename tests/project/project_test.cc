/*
 * Creates projects in temporary folders and checks what reaches the disk, what a later load gives
 * back and what a refusal leaves behind. Errors come back as values, so a test looks at their kind
 * or text and often also at files that must not have appeared or changed. A Project carries both
 * its root and its file contents, and save writes to that root, which is why tests alter a copy
 * and keep the first one as the reference.
 */
#include "project/project.h"

#include <gtest/gtest.h>

#include "store/fs.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::read_file;

// Asks resolve_statuses rather than reading file.statuses, so tests compare the list in effect, in
// its order.
std::vector<std::string> status_ids(const Project& p) {
  std::vector<std::string> out;
  for (const auto& s : p.resolve_statuses()) out.push_back(s.id);
  return out;
}

TEST(ProjectInit, CreatesLayoutProjectFileAndTemplates) {
  TempDir dir;
  const auto root = dir / "new" / "proj";
  auto p = Project::init(root, "Demo");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  for (const char* d : {"tasks", "docs", "sprints", "milestones", "epics", "assets", "attachments"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / d)) << d;
  }
  EXPECT_TRUE(std::filesystem::exists(root / ".corvane/templates/task/bug-report.md"));
  EXPECT_TRUE(std::filesystem::exists(root / ".corvane/templates/doc/readme.md"));
  // Creating a project writes the templates at once but does not build the index database.
  EXPECT_FALSE(std::filesystem::exists(root / ".corvane/index.db"));
  const std::string text = read_file(root / "project.json");
  EXPECT_EQ(text.back(), '}');  // no line break after the closing brace
  EXPECT_EQ(p->file.schema_version, 2u);
  EXPECT_EQ(p->file.id.version(), 7u);
  EXPECT_TRUE(p->file.settings.is_null());
  EXPECT_EQ(status_ids(*p), (std::vector<std::string>{"todo", "in-progress", "blocked", "done"}));

  auto loaded = Project::load(root);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->file, p->file);
}

TEST(ProjectSave, RefusesACreationTimeOutsideFourDigitYears) {
  TempDir dir;
  auto p = Project::init(dir.path(), "P");
  ASSERT_TRUE(p.has_value());
  const std::string before = read_file(dir / "project.json");
  // Both texts show a four-digit year, but the offset carries the instant over the limit: 23:30 at
  // -01:00 is 00:30 UTC on 1 January 10000, and 00:30 at +01:00 falls in the year before 0000. The
  // check has to use the UTC time and come before project.json is touched.
  for (const char* when : {"9999-12-31T23:30:00-01:00", "0000-01-01T00:30:00+01:00"}) {
    Project changed = *p;
    changed.file.created_at = *Instant::parse_rfc3339(when);
    auto saved = changed.save();
    ASSERT_FALSE(saved.has_value()) << when;
    EXPECT_NE(saved.error().to_string().find("outside the years 0000 to 9999"), std::string::npos);
    EXPECT_EQ(read_file(dir / "project.json"), before);
  }
  Project edge = *p;
  edge.file.created_at = *Instant::parse_rfc3339("9999-12-31T23:59:59Z");
  EXPECT_TRUE(edge.save().has_value());
}

TEST(ProjectInit, Refusals) {
  TempDir dir;
  std::string name200, name201;
  // Two bytes encode one character here, so name200 is 400 bytes but 200 characters. Its
  // acceptance shows that the limit counts characters.
  for (int i = 0; i < 200; ++i) name200 += "\xC3\xA9";
  name201 = name200 + "x";
  EXPECT_TRUE(Project::init(dir / "a", name200).has_value());
  auto too_long = Project::init(dir / "b", name201);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().to_string(), "internal error: project name must be at most 200 characters");
  auto empty = Project::init(dir / "c", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "internal error: project name must not be empty");
  // The name is checked before the root is made, so a refusal leaves no empty folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));

  auto again = Project::init(dir / "a", "Other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "filesystem error at " + path_text(dir / "a/project.json") +
                ": project.json already exists at this root");
}

TEST(ProjectInit, CountersAreSeededFromExistingFiles) {
  TempDir dir;
  // The highest number wins, not the count of files: T-+20 parses as 20 and beats 7, 12 and 13.
  // The lower-case t-099 and the 20-digit number, too large for 64 bits, do not count, or the
  // result would be higher. The other odd names raise no error.
  for (const char* f : {"tasks/T-007.md", "tasks/T-012.md", "tasks/T-0013.md", "tasks/notes.md",
                        "tasks/t-099.md", "tasks/T-12a.md", "tasks/T-.md", "tasks/T-5.MD",
                        "tasks/T-+20.md", "tasks/T-99999999999999999999.md", "sprints/SP-004.md"}) {
    dir.write(f, "");
  }
  auto p = Project::init(dir.path(), "Seeded");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->file.counters, (Counters{20, 0, 4, 0}));
}

TEST(ProjectInit, FromStarter) {
  TempDir dir;
  auto sample = Project::init_from_starter(dir / "s", "Sample", "sample");
  ASSERT_TRUE(sample.has_value()) << sample.error().to_string();
  EXPECT_EQ(status_ids(*sample),
            (std::vector<std::string>{"todo", "in-progress", "blocked", "review", "done"}));
  EXPECT_EQ(sample->file.statuses[3], (StatusDef{"review", "In review", "#8b5cf6", "rate_review"}));
  EXPECT_EQ(sample->file.counters, (Counters{24, 3, 3, 4}));
  EXPECT_EQ(Project::load(dir / "s")->file, sample->file);

  // The empty starter and no starter at all both store an empty status list, unlike sample, which
  // stores its own.
  auto empty = Project::init_from_starter(dir / "e", "Empty", "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->file.statuses.empty());
  auto none = Project::init_from_starter(dir / "n", "None", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->file.statuses.empty());
}

// Starter name, target and project name have to be checked before copying starts, or a refusal
// would leave starter files lying in the target.
TEST(ProjectInit, RefusedStarterInitCopiesNothing) {
  TempDir dir;
  auto unknown = Project::init_from_starter(dir / "u", "U", "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "internal error: unknown project starter: nope");
  EXPECT_FALSE(std::filesystem::exists(dir / "u"));

  // A live project: a starter must not be poured into it.
  ASSERT_TRUE(Project::init(dir / "live", "Live").has_value());
  auto into_live = Project::init_from_starter(dir / "live", "Again", "sample");
  ASSERT_FALSE(into_live.has_value());
  EXPECT_EQ(into_live.error().kind(), OpError::Kind::Fs);
  EXPECT_FALSE(std::filesystem::exists(dir / "live/tasks/T-001.md"));
  EXPECT_FALSE(std::filesystem::exists(dir / "live/docs/intro.md"));

  auto bad_name = Project::init_from_starter(dir / "b", "", "sample");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

TEST(ProjectSetters, FailedSaveKeepsTheOldValue) {
  TempDir dir;
  auto p = Project::init(dir.path(), "P");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->set_statuses({StatusDef{"todo"}, StatusDef{"done"}}).has_value());
  EXPECT_EQ(Project::load(dir.path())->file.statuses.size(), 2u);

  // Make the save fail: project.json's place is taken by a folder the rename cannot replace.
  Project broken = *p;
  // The copy points at a folder that does not exist, so its save fails while the project in dir
  // stays intact. The setters must then leave the old value in file, or memory would hold
  // something the disk does not.
  broken.root = dir / "missing-root";
  const auto before = broken.file;
  auto r = broken.set_custom_fields({CustomField{"f", "F", CustomFieldKind::Text, {}, false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(broken.file, before);
  EXPECT_FALSE(broken.set_image("assets/x.png").has_value());
  EXPECT_FALSE(broken.file.image.has_value());
}

TEST(ProjectLoad, MissingAndDamagedFiles) {
  TempDir dir;
  auto missing = Project::load(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Fs);
  // Well-formed JSON with a wrong member type gives Parse, not Fs. Columns count from 1, so the
  // digit in this text stands at column 8.
  dir.write("project.json", "{\"id\": 1}");
  auto damaged = Project::load(dir.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), OpError::Kind::Parse);
  EXPECT_EQ(damaged.error().to_string(),
            "parse error in " + path_text(dir / "project.json") +
                ": invalid type: integer `1`, expected a formatted UUID string at line 1 column 8");
}

}  // namespace
}  // namespace corvane
