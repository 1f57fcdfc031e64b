// Every record the writers accept reads back equal, whatever its texts and identifiers hold.

#include <gtest/gtest.h>

#include "parser/planning_file.h"
#include "parser/task_file.h"

namespace corvane {
namespace {

// One text to be put into many fields; `plain` is checked against the title line of a task alone.
struct TextCase {
  std::string name;
  std::string text;
  bool plain;  // written unquoted, exactly as the text
};

// A text needs quotes if, read bare, it would become another type (`123`, `~`), start YAML syntax
// (`[`, `&`, `- `) or lose characters (a trailing space). The byte order mark literal is split in
// two because a hex escape runs on through hex digits and would swallow the `b` of `bom`.
const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"ordinary", "Fix login", true},
      {"apostrophe inside", "it's done", true},
      {"word case variants", "Yes", true},
      {"date-like", "2024-01-31", true},
      {"hex-like", "0x1F", true},
      {"backslash", "back\\slash", true},
      {"tab inside", "tab\there", true},
      {"emoji", "ship \xF0\x9F\x9A\x80", true},
      {"colon space", "a: b", false},
      {"space hash", "a #b", false},
      {"leading bracket", "[WIP] Fix login", false},
      {"leading brace", "{x}", false},
      {"leading comma", ", then", false},
      {"double quotes", "say \"hi\"", false},
      {"single quotes", "'single'", false},
      {"leading tab", "\tindented", false},
      {"carriage return", "cr\rhere", false},
      {"line separator", "ls\xE2\x80\xA8here", false},
      {"next line", "nel\xC2\x85here", false},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "bom",
       false},
      {"delete", "del\x7f", false},
      {"true", "true", false},
      {"number", "123", false},
      {"float", "1e3", false},
      {"infinity", ".inf", false},
      {"null", "null", false},
      {"tilde", "~", false},
      {"dash", "-", false},
      {"list item", "- item", false},
      {"document marker", "---", false},
      {"anchor", "&a", false},
      {"alias", "*a", false},
      {"tag", "!tag", false},
      {"block indicator", "|", false},
      {"trailing space", "end ", false},
      {"empty", "", false},
  };
  return cases;
}

// Compares whole records, so a field that any step alters fails the case. The text written is
// added to the failure output, since the fault may lie on either side.
template <class F>
void expect_round_trip(const F& file, std::string (*write)(const F&),
                       Result<F> (*read)(std::string_view, const std::filesystem::path&)) {
  const std::string text = write(file);
  auto back = read(text, "x.md");
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << text;
  EXPECT_EQ(*back, file) << text;
}

TEST(RoundTrip, TextsInEveryKind) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    const std::string& v = c.text;
    // A description with several lines is written as a block that turns CRLF into LF, so equality
    // is asked only of texts on one line.
    const bool one_line = v.find('\n') == std::string::npos;

    TaskFile task;
    task.metadata.id = EntityId("T-001");
    task.metadata.title = v;
    if (one_line) task.metadata.description = v;
    // An empty status reads as the default one.
    if (!v.empty()) task.metadata.status = TaskStatus(v);
    task.metadata.order = v;
    task.metadata.tags = {v, v};
    task.metadata.checklist = {
        {*Uuid::parse("0190a4c8-7d3e-7c1f-8b2a-0123456789ab"), v, false, std::nullopt}};
    task.metadata.project = v;
    // The text serves as key and value at once. A text added to the table must therefore not equal
    // a known field name, which the reader would claim, nor `nested`, which the next line would
    // overwrite.
    task.metadata.extra[v] = v;
    task.metadata.extra["nested"] = json::Value::object({{v, json::Value::array({v})}});
    // With the text `---` the body looks like a fence, and must still come back as body.
    task.body = v;
    expect_round_trip(task, &parser::serialize_taskfile, &parser::parse_taskfile);

    EpicFile epic;
    epic.metadata.id = EntityId("EPIC-001");
    epic.metadata.name = v;
    epic.metadata.code = v;
    if (one_line) epic.metadata.description = v;
    epic.metadata.status = v;
    epic.metadata.color = v;
    // The key must stay text and the value a number, even when the key itself is `123`.
    epic.metadata.extra[v] = 1;
    expect_round_trip(epic, &parser::serialize_epicfile, &parser::parse_epicfile);

    SprintFile sprint;
    // The two dates keep their initial values, which have to survive writing and reading as well.
    sprint.metadata.id = EntityId("SP-001");
    sprint.metadata.name = v;
    sprint.metadata.status = v;
    expect_round_trip(sprint, &parser::serialize_sprintfile, &parser::parse_sprintfile);

    MilestoneFile milestone;
    milestone.metadata.id = EntityId("MS-001");
    milestone.metadata.name = v;
    milestone.metadata.project = v;
    milestone.metadata.status = v;
    expect_round_trip(milestone, &parser::serialize_milestonefile,
                      &parser::parse_milestonefile);

    // Ordinary texts keep the plain byte layout.
    const std::string title_line = "title: " + v + "\n";
    // Checks both directions: an ordinary text must not gain quotes, and a special one must not go
    // out bare. For `a: b` the line `title: a: b` must be absent; for the empty text, so must a
    // title with nothing after the space.
    EXPECT_EQ(parser::serialize_taskfile(task).find(title_line) != std::string::npos, c.plain);
  }
}

// Many of these ids look like YAML numbers, booleans or null. The reader takes only a string as an
// id, so `123` written bare would be refused. The run of 64 letters is the longest id allowed.
TEST(RoundTrip, Identifiers) {
  // clang-format off
  const std::vector<std::string> ids = {
      "T-001", std::string(64, 'a'), "123", "0", "true", "null", "-x", "-", "_", "1e5", "007",
      "0190a4c8-7d3e-7c1f-8b2a-0123456789ab"};
  // clang-format on
  for (const auto& text : ids) {
    SCOPED_TRACE(text);
    const EntityId id(text);

    TaskFile task;
    task.metadata.id = id;
    task.metadata.title = text;
    task.metadata.parent_id = id;
    expect_round_trip(task, &parser::serialize_taskfile, &parser::parse_taskfile);

    EpicFile epic;
    // The name stays empty. It has to be written as an empty string, because a null name reads as
    // missing.
    epic.metadata.id = id;
    expect_round_trip(epic, &parser::serialize_epicfile, &parser::parse_epicfile);

    SprintFile sprint;
    sprint.metadata.id = id;
    expect_round_trip(sprint, &parser::serialize_sprintfile, &parser::parse_sprintfile);

    MilestoneFile milestone;
    milestone.metadata.id = id;
    milestone.metadata.parent_id = id;
    expect_round_trip(milestone, &parser::serialize_milestonefile,
                      &parser::parse_milestonefile);
  }
}

// The limit is enforced by the parser, not by EntityId's constructor or the writer: an id of 65
// characters, one too many, is built and serialized first, and only reading it back fails.
TEST(RoundTrip, IdentifiersPastTheLimitAreRefusedOnReading) {
  const std::string detail =
      "invalid id in `id`: internal error: invalid id: id must be at most 64 characters";
  TaskFile task;
  task.metadata.id = EntityId(std::string(65, 'a'));
  auto t = parser::parse_taskfile(parser::serialize_taskfile(task), "x.md");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), detail);

  EpicFile epic;
  epic.metadata.id = EntityId(std::string(65, 'a'));
  auto e = parser::parse_epicfile(parser::serialize_epicfile(epic), "x.md");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), detail);
}

}  // namespace
}  // namespace corvane
