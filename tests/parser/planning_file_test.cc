/*
 * Pins the exact text that epic, sprint and milestone files are written as, and the exact message
 * that malformed ones give on reading. Small builders make records holding little more than their
 * required fields; the tests serialize them, compare byte for byte, then add optional fields and
 * parse the text back. Malformed texts go through one table-driven helper, and many of them carry
 * two faults so that the order in which fields are checked shows too. The last test reads through
 * an opened root on disk, where a missing file gives an Fs error and a bad one a Parse error
 * naming its path.
 */
#include "parser/planning_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane {
namespace {

// No test creates this file: the parse calls get their text in memory and take the path beside it.
const std::filesystem::path kPath = "epics/EPIC-001.md";

// Brace initialization rejects a narrowing int, so month and day are cast. The cast checks
// nothing: 256 would become 0.
Date date(int y, int m, int d) {
  return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}
// The fraction comes last and defaults to zero, so a test names it only where it matters:
// 999'000'000 nanoseconds is 0.999 s.
Instant at(int y, int mo, int d, int h, int mi, int s, std::uint32_t nanos = 0) {
  return Instant::from_parts(date(y, mo, d), h, mi, s, nanos);
}

// Sets the two fields the reader insists on. Everything else stays unset, and each call returns a
// fresh record that a test may change.
EpicFile epic_launch() {
  EpicFile f;
  f.metadata.id = EntityId("EPIC-001");
  f.metadata.name = "Launch";
  return f;
}

// Both dates are set because the reader refuses a sprint that lacks either one.
SprintFile sprint_one() {
  SprintFile f;
  f.metadata.id = EntityId("SP-001");
  f.metadata.name = "Sprint 1";
  f.metadata.start_date = date(2025, 3, 3);
  f.metadata.end_date = date(2025, 3, 14);
  return f;
}

// The parent is optional but set here, so even the shortest milestone layout below has a
// `parent_id` line.
MilestoneFile milestone_launch() {
  MilestoneFile f;
  f.metadata.id = EntityId("MS-001");
  f.metadata.name = "Launch";
  f.metadata.date = date(2025, 6, 30);
  f.metadata.parent_id = EntityId("EPIC-001");
  return f;
}

// The record read back is compared field by field, not whole, because the description and the
// update time are meant to come back changed.
TEST(EpicFile, Layouts) {
  EXPECT_EQ(parser::serialize_epicfile(epic_launch()), "---\nid: EPIC-001\nname: Launch\n---\n");

  EpicFile f = epic_launch();
  // Empty is not the same as unset: it is written as `code: ""` and comes back as an optional
  // holding an empty string.
  f.metadata.code = "";
  // The block form ends its lines with LF alone, so both CRs are gone after a round trip.
  f.metadata.description = "First\r\nSecond\r\n";
  f.metadata.color = "var(--cat-1)";
  // The fraction is cut, not rounded: 09:30:00.999 is written as 09:30:00Z.
  f.metadata.updated_at = at(2025, 3, 1, 9, 30, 0, 999'000'000);
  // Extra keys are set out of order on purpose: they are written sorted, after the known fields,
  // as alpha, tags, zeta.
  f.metadata.extra["zeta"] = 1;
  f.metadata.extra["alpha"] = true;
  f.metadata.extra["tags"] = json::Value::array({"a", "b"});
  // A `---` line in the body must not be taken for a fence; only the first one after the opening
  // closes the front matter.
  f.body = "# Launch\n---\n";
  const std::string text = parser::serialize_epicfile(f);
  EXPECT_EQ(text,
            "---\nid: EPIC-001\nname: Launch\ncode: \"\"\ndescription: |\n  First\n  Second\n"
            "color: var(--cat-1)\nupdated_at: 2025-03-01T09:30:00Z\nalpha: true\n"
            "tags: \n  - a\n  - b\nzeta: 1\n---\n# Launch\n---\n");

  auto back = parser::parse_epicfile(text, kPath);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->metadata.code, std::optional<std::string>(""));
  EXPECT_EQ(back->metadata.description, std::optional<std::string>("First\nSecond\n"));
  EXPECT_EQ(back->metadata.updated_at, at(2025, 3, 1, 9, 30, 0));
  EXPECT_EQ(back->metadata.extra, f.metadata.extra);
  EXPECT_EQ(back->body, f.body);
}

// Known fields move to the writer's order and the front matter gets LF line ends, while the body
// keeps its CRLF. The null `status` counts as unset, so no line is written for it.
TEST(EpicFile, RewriteKeepsTableOrderAndDropsNulls) {
  const std::string text =
      "---\r\ncolor: red\r\n7: x\r\nstatus:\r\nname: Launch\r\nid: EPIC-001\r\n---\r\nBody\r\n";
  auto f = parser::parse_epicfile(text, kPath);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  // The YAML key is the number 7, but extra keys are held as text. On writing it goes out bare
  // again.
  EXPECT_EQ(f->metadata.extra.at("7"), "x");
  EXPECT_EQ(parser::serialize_epicfile(*f),
            "---\nid: EPIC-001\nname: Launch\ncolor: red\n7: x\n---\nBody\r\n");
}

// `text` is a whole file, fences included; `detail` is the message alone, without the path prefix
// that to_string() adds.
struct MessageCase {
  std::string name;
  std::string text;
  std::string detail;
};

template <class Parse>
void expect_messages(const std::vector<MessageCase>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse(c.text);
    // The error is read next, so a text that parses must stop here. That returns from this helper
    // and skips the rest of the table.
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), OpError::Kind::Parse);
    EXPECT_EQ(f.error().message(), c.detail);
  }
}

TEST(EpicFile, Messages) {
  expect_messages(
      {
          {"no front matter", "id: EPIC-001\n", "missing frontmatter"},
          {"unterminated", "---\nid: EPIC-001\n", "frontmatter block is not terminated by ---"},
          {"several documents", "---\nid: EPIC-001\n--- \nname: x\n---\n",
           "front matter holds more than one YAML document at line 3 column 1"},
          {"missing name", "---\nid: EPIC-001\n---\n", "missing required field `name`"},
          {"missing both", "---\nfoo: 1\n---\n", "missing required field `id`"},
          {"null name", "---\nid: EPIC-001\nname:\n---\n", "missing required field `name`"},
          {"numeric name", "---\nid: EPIC-001\nname: 42\n---\n",
           "expected string for `name`, got: Number(42)"},
          {"null id", "---\nid:\nname: x\n---\n", "expected string for `id`, got: Null"},
          {"65-character id", "---\nid: " + std::string(65, 'E') + "\nname: x\n---\n",
           "invalid id in `id`: internal error: invalid id: id must be at most 64 characters"},
          {"bad instant", "---\nid: EPIC-001\nname: x\ncreated_at: soon\n---\n",
           "invalid datetime in `created_at`: soon"},
      },
      [](const std::string& t) { return parser::parse_epicfile(t, kPath); });
}

TEST(SprintFile, Layouts) {
  EXPECT_EQ(parser::serialize_sprintfile(sprint_one()),
            "---\nid: SP-001\nname: Sprint 1\nstart_date: 2025-03-03\nend_date: 2025-03-14\n---\n");

  // The description goes between the name and the dates, and the status and timestamps after them.
  SprintFile f = sprint_one();
  f.metadata.description = "Goal";
  f.metadata.status = "active";
  f.metadata.created_at = at(2025, 3, 1, 8, 0, 0);
  f.metadata.updated_at = at(2025, 3, 2, 8, 0, 0);
  EXPECT_EQ(parser::serialize_sprintfile(f),
            "---\nid: SP-001\nname: Sprint 1\ndescription: Goal\nstart_date: 2025-03-03\n"
            "end_date: 2025-03-14\nstatus: active\ncreated_at: 2025-03-01T08:00:00Z\n"
            "updated_at: 2025-03-02T08:00:00Z\n---\n");

  // The record does not order the two dates; nor does the file.
  SprintFile backwards = sprint_one();
  backwards.metadata.end_date = date(2025, 3, 1);
  auto back = parser::parse_sprintfile(parser::serialize_sprintfile(backwards), "s.md");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, backwards);

  // Either kind of YAML quotes around a date gives the same record as a bare date.
  auto quoted = parser::parse_sprintfile(
      "---\nid: SP-001\nname: Sprint 1\nstart_date: \"2025-03-03\"\nend_date: '2025-03-14'\n---\n",
      "s.md");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(*quoted, sprint_one());
}

// Several texts hold more than one fault to fix the checking order: id, name, description, start,
// end. The numeric date case also lacks `end_date`, yet the wrong type of `start_date` is what
// gets reported.
TEST(SprintFile, Messages) {
  expect_messages(
      {
          {"no end", "---\nid: SP-001\nname: S\nstart_date: 2025-03-03\n---\n",
           "missing required field `end_date`"},
          {"no dates", "---\nid: SP-001\nname: S\n---\n", "missing required field `start_date`"},
          {"null start", "---\nid: SP-001\nname: S\nstart_date:\nend_date: 2025-03-14\n---\n",
           "missing required field `start_date`"},
          {"date-time start",
           "---\nid: SP-001\nname: S\nstart_date: 2025-03-03T00:00:00Z\nend_date: "
           "2025-03-14\n---\n",
           "invalid date in `start_date`: trailing input"},
          {"numeric date", "---\nid: SP-001\nname: S\nstart_date: 20250303\n---\n",
           "expected date for `start_date`, got: Number(20250303)"},
          {"description before dates", "---\nid: SP-001\nname: S\ndescription: [x]\n---\n",
           "expected string for `description`, got: Sequence [String(\"x\")]"},
          {"id before dates", "---\nname: S\n---\n", "missing required field `id`"},
      },
      [](const std::string& t) { return parser::parse_sprintfile(t, "s.md"); });
}

TEST(MilestoneFile, Layouts) {
  EXPECT_EQ(parser::serialize_milestonefile(milestone_launch()),
            "---\nid: MS-001\nname: Launch\ndate: 2025-06-30\nparent_id: EPIC-001\n---\n");

  MilestoneFile f = milestone_launch();
  f.metadata.description = "Ship it";
  // Bare, the colon and space would read as a nested mapping, so the writer has to quote this
  // value.
  f.metadata.project = "web: app";
  f.metadata.status = "planned";
  f.metadata.created_at = at(2025, 1, 1, 0, 0, 0);
  f.metadata.updated_at = at(2025, 1, 2, 0, 0, 0);
  f.metadata.extra["owner"] = "ana";
  const std::string text = parser::serialize_milestonefile(f);
  EXPECT_EQ(
      text,
      "---\nid: MS-001\nname: Launch\ndescription: Ship it\ndate: 2025-06-30\n"
      "parent_id: EPIC-001\nproject: \"web: app\"\nstatus: planned\n"
      "created_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-02T00:00:00Z\nowner: ana\n---\n");
  auto back = parser::parse_milestonefile(text, "m.md");
  ASSERT_TRUE(back.has_value());
  // Whole records can be compared here, since the times are whole seconds and no text holds a CR.
  EXPECT_EQ(*back, f);

  // A parent naming the milestone itself, or nothing that exists, is the caller's business.
  MilestoneFile self = milestone_launch();
  self.metadata.parent_id = EntityId("MS-001");
  EXPECT_TRUE(parser::parse_milestonefile(parser::serialize_milestonefile(self), "m.md"));
}

// A null `parent_id` is an error although the field is optional. The last two cases also hold a
// bad parent, but a missing name or date is reported before it.
TEST(MilestoneFile, Messages) {
  expect_messages(
      {
          {"no date", "---\nid: MS-001\nname: L\n---\n", "missing required field `date`"},
          {"null date", "---\nid: MS-001\nname: L\ndate:\n---\n", "missing required field `date`"},
          {"parent with a space",
           "---\nid: MS-001\nname: L\ndate: 2025-06-30\nparent_id: EPIC 1\n---\n",
           "invalid id in `parent_id`: internal error: invalid id: id may only contain letters, "
           "digits, '-' and '_'"},
          {"null parent", "---\nid: MS-001\nname: L\ndate: 2025-06-30\nparent_id:\n---\n",
           "expected string for `parent_id`, got: Null"},
          {"name before date", "---\nid: MS-001\nparent_id: EPIC 1\n---\n",
           "missing required field `name`"},
          {"date before parent", "---\nid: MS-001\nname: L\nparent_id: EPIC 1\n---\n",
           "missing required field `date`"},
      },
      [](const std::string& t) { return parser::parse_milestonefile(t, "m.md"); });
}

TEST(PlanningFiles, ReadFromDisk) {
  testing::TempDir dir;
  const store::RootDir root = store::RootDir::open(dir.path()).value();
  auto e = parser::read_epicfile(
      root, dir.write("epics/EPIC-001.md", parser::serialize_epicfile(epic_launch())));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, epic_launch());
  // Nothing was written at this path, so the failure is Fs, not Parse.
  auto s = parser::read_sprintfile(root, dir / "sprints/SP-404.md");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), OpError::Kind::Fs);
  auto m =
      parser::read_milestonefile(root, dir.write("milestones/MS-001.md", "---\nid: MS-001\n---\n"));
  ASSERT_FALSE(m.has_value());
  // The date is missing as well, but the name is checked first. to_string() puts the path of the
  // file ahead of the message.
  EXPECT_EQ(m.error().to_string(), "parse error in " + (dir / "milestones/MS-001.md").string() +
                                       ": missing required field `name`");
}

}  // namespace
}  // namespace corvane
