/*
 * Pins how a task file is written and read. Built records are serialized and compared byte for
 * byte or parsed back, and hand-written front matter is parsed and checked for the resulting
 * metadata or the exact error message. Checklist items are also held against the generic record
 * decoder, so that both ways of reading agree. The last two tests call the metadata step directly
 * on a parsed mapping, which it uses up, and read files beneath an opened root, where a missing
 * file, bad UTF-8 and a link leading outside are refused.
 */
#include "parser/task_file.h"

#include <gtest/gtest.h>

#include "common/record.h"
#include "parser/frontmatter.h"
#include "support/temp_dir.h"

namespace corvane::parser {
namespace {

// Parse errors must hand this path back unchanged; no file is created for it.
const std::filesystem::path kPath = "tasks/T-001.md";

// Dereferences the result unchecked, so it may be given only literals that are valid ids.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }
Date date(int y, int m, int d) {
  return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}
Instant at(int y, int mo, int d, int h, int mi, int s, std::uint32_t nanos = 0) {
  return Instant::from_parts(date(y, mo, d), h, mi, s, nanos);
}

TaskFile minimal() {
  TaskFile f;
  f.metadata.id = EntityId("T-001");
  f.metadata.title = "Fix login";
  return f;
}

// Fatal assertions cannot be used in a function that returns a value. After a failed parse the
// test therefore goes on with an empty TaskFile, and its own comparison then fails too.
TaskFile parse_ok(std::string_view text) {
  auto f = parse_taskfile(text, kPath);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
  return f ? std::move(*f) : TaskFile{};
}

// Status and priority are written even at their defaults, while other unset fields leave no line.
TEST(TaskFile, MinimalLayout) {
  EXPECT_EQ(serialize_taskfile(minimal()),
            "---\nid: T-001\ntitle: Fix login\nstatus: todo\npriority: medium\n---\n");
}

TEST(TaskFile, FullLayoutAndRoundTrip) {
  TaskFile f = minimal();
  // A reference, so the assignments below land in `f` itself.
  TaskMetadata& m = f.metadata;
  // Mixed line ends: the CRLF is written as LF, and the one final line feed is kept by the block
  // form.
  m.description = "Line one\r\nLine two\n";
  m.status = TaskStatus("in-progress");
  m.priority = TaskPriority::High;
  m.story_points = 5;
  m.parent_id = EntityId("T-000");
  m.due = date(2025, 3, 10);
  m.start_date = date(2025, 3, 1);
  m.estimated_completion = date(2025, 3, 8);
  // The 0.999 s is lost in the file, which is why the expected record below differs here.
  m.completed_at = at(2025, 3, 9, 12, 0, 0, 999'000'000);
  m.order = "a0";
  // `a: b` has to be quoted or the list item would read as a mapping; `ux` stays bare.
  m.tags = {"ux", "a: b"};
  m.assignees = {"ana"};
  m.depends_on = {"T-002"};
  // The second item has no completion time, so it gets no such line. Its text is written quoted,
  // as YAML 1.1 readers take a bare `yes` for a boolean.
  m.checklist = {
      {uuid("0190a4c8-7d3e-7c1f-8b2a-0123456789ab"), "Write tests", true, at(2025, 3, 2, 8, 0, 0)},
      {uuid("0190a4c8-7d3e-7c1f-8b2a-0123456789ac"), "yes", false, std::nullopt},
  };
  m.attachments = {{uuid("0190a4c8-7d3e-7c1f-8b2a-0123456789ad"), "shot.png",
                    "attachments/T-001/0190a4c8-7d3e-7c1f-8b2a-0123456789ad__shot.png", 1234,
                    "image/png", "ana", at(2025, 3, 3, 9, 30, 0)}};
  m.project = "Corvane";
  m.sprint = "Sprint 1";
  m.epic = "Launch";
  m.created_at = at(2025, 3, 1, 9, 0, 0);
  m.updated_at = at(2025, 3, 9, 12, 0, 1);
  // Set in reverse order: extras are written sorted after the known fields, so `labels` comes
  // before `zeta`.
  m.extra["zeta"] = 1;
  m.extra["labels"] = json::Value::array({"a", "b"});
  // The body is copied as it stands, with its CRLF and its fence-like line.
  f.body = "Body\r\n---\nmore\n";

  // The layout is exact down to spaces: a known list starts with `tags:` and a line break, while a
  // list among the extras has a space after its colon.
  const std::string want =
      "---\n"
      "id: T-001\n"
      "title: Fix login\n"
      "description: |\n"
      "  Line one\n"
      "  Line two\n"
      "status: in-progress\n"
      "priority: high\n"
      "story_points: 5\n"
      "parent_id: T-000\n"
      "due: 2025-03-10\n"
      "start_date: 2025-03-01\n"
      "estimated_completion: 2025-03-08\n"
      "completed_at: 2025-03-09T12:00:00Z\n"
      "order: a0\n"
      "tags:\n"
      "  - ux\n"
      "  - \"a: b\"\n"
      "assignees:\n"
      "  - ana\n"
      "depends_on:\n"
      "  - T-002\n"
      "checklist:\n"
      "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n"
      "    text: Write tests\n"
      "    done: true\n"
      "    completed_at: 2025-03-02T08:00:00Z\n"
      "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ac\n"
      "    text: \"yes\"\n"
      "    done: false\n"
      "attachments:\n"
      "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ad\n"
      "    filename: shot.png\n"
      "    rel_path: attachments/T-001/0190a4c8-7d3e-7c1f-8b2a-0123456789ad__shot.png\n"
      "    size_bytes: 1234\n"
      "    content_type: image/png\n"
      "    added_by: ana\n"
      "    added_at: 2025-03-03T09:30:00Z\n"
      "project: Corvane\n"
      "sprint: Sprint 1\n"
      "epic: Launch\n"
      "created_at: 2025-03-01T09:00:00Z\n"
      "updated_at: 2025-03-09T12:00:01Z\n"
      "labels: \n"
      "  - a\n"
      "  - b\n"
      "zeta: 1\n"
      "---\n"
      "Body\r\n---\nmore\n";
  const std::string text = serialize_taskfile(f);
  EXPECT_EQ(text, want);

  // What the file keeps: one final line feed without CR, whole seconds.
  TaskFile expected = f;
  expected.metadata.description = "Line one\nLine two\n";
  expected.metadata.completed_at = at(2025, 3, 9, 12, 0, 0);
  // Everything except the two fields adjusted above must come back equal, the extras and the body
  // included.
  EXPECT_EQ(parse_ok(text), expected);
}

// Null and empty status both fall back to the default, and so does a null priority, though an
// empty priority is an error in the table further down. `assigned_to` fills `assignees` only when
// that list is absent, and in neither case does it turn up among the extras. The story points
// value is 2^32 - 1, the largest a 32-bit count can hold.
TEST(TaskFile, ReadingRulesAndDefaults) {
  struct Case {
    std::string name;
    std::string front;                        // between the --- lines
    std::function<void(TaskMetadata&)> want;  // applied to {id T-001, title Fix login}
  };
  const Case cases[] = {
      {"only id and title", "id: T-001\ntitle: Fix login\n", [](TaskMetadata&) {}},
      {"empty quoted title", "id: T-001\ntitle: ''\n", [](TaskMetadata& m) { m.title = ""; }},
      {"null status", "id: T-001\ntitle: Fix login\nstatus:\n", [](TaskMetadata&) {}},
      {"empty status", "id: T-001\ntitle: Fix login\nstatus: ''\n", [](TaskMetadata&) {}},
      {"status kept unchanged", "id: T-001\ntitle: Fix login\nstatus: Review Me\n",
       [](TaskMetadata& m) { m.status = TaskStatus("Review Me"); }},
      {"null priority", "id: T-001\ntitle: Fix login\npriority: ~\n", [](TaskMetadata&) {}},
      {"largest story points", "id: T-001\ntitle: Fix login\nstory_points: 4294967295\n",
       [](TaskMetadata& m) { m.story_points = 4294967295u; }},
      {"legacy assignee alone", "id: T-001\ntitle: Fix login\nassigned_to: ana\n",
       [](TaskMetadata& m) { m.assignees = {"ana"}; }},
      {"legacy assignee loses to the list",
       "id: T-001\ntitle: Fix login\nassignees: [bo]\nassigned_to: ana\n",
       [](TaskMetadata& m) { m.assignees = {"bo"}; }},
      {"checklist item without done",
       "id: T-001\ntitle: Fix login\nchecklist:\n  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n"
       "    text: x\n",
       [](TaskMetadata& m) {
         m.checklist = {{uuid("0190a4c8-7d3e-7c1f-8b2a-0123456789ab"), "x", false, std::nullopt}};
       }},
      {"unknown keys to extra", "x2: 1\nid: T-001\n7: seven\ntitle: Fix login\nx1: [a]\n",
       [](TaskMetadata& m) {
         // The number 7 as a key becomes the text `7`. Extras are found wherever they stand,
         // before, between or after the known keys.
         m.extra["7"] = "seven";
         m.extra["x1"] = json::Value::array({"a"});
         m.extra["x2"] = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy of the minimal metadata, so an empty function means that the
    // defaults are expected.
    TaskMetadata want = minimal().metadata;
    c.want(want);
    // The fences are added here, so each `front` has to end with a line feed.
    EXPECT_EQ(parse_ok("---\n" + c.front + "---\n").metadata, want);
  }
}

TEST(TaskFile, ReadingMessages) {
  struct Case {
    std::string name;
    std::string text;
    std::string detail;
  };
  // Opens the front matter with a valid id and title, so that the lines a case adds hold the first
  // fault. Each case closes the block itself.
  const std::string head = "---\nid: T-001\ntitle: Fix login\n";
  // The story points cases stand just past the edges: 4294967296 is 2^32, one more than fits,
  // while -1 and 2.5 share one message. A quoted number is not converted. The due date is well
  // formed but names a day that February lacks even in a leap year. In the last case `updated_at`
  // comes first in the file, yet the bad priority is reported, because fields are checked in a
  // fixed order and not in file order.
  const Case cases[] = {
      {"unterminated", "---\nid: T-001\n", "frontmatter block is not terminated by ---"},
      {"no front matter", "id: T-001\n", "missing frontmatter"},
      {"bom then text", "\xEF\xBB\xBFhello\n---\n", "missing frontmatter"},
      {"bad yaml", "---\nid: [\n---\n",
       "did not find expected node content at line 3 column 1 (while parsing a flow node at line "
       "3 column 1)"},
      {"empty front matter", "---\n---\n", "missing required field `id`"},
      {"missing id before missing title", "---\nfoo: 1\n---\n", "missing required field `id`"},
      {"null id", "---\nid:\ntitle: x\n---\n", "expected string for `id`, got: Null"},
      {"numeric id", "---\nid: 123\n---\n", "expected string for `id`, got: Number(123)"},
      {"missing title", "---\nid: T-001\n---\n", "missing required field `title`"},
      {"null title", "---\nid: T-001\ntitle:\n---\n", "missing required field `title`"},
      {"title as number", "---\nid: T-001\ntitle: 123\n---\n",
       "expected string for `title`, got: Number(123)"},
      {"priority in capitals", head + "priority: High\n---\n", "unknown priority: High"},
      {"empty priority", head + "priority: ''\n---\n", "unknown priority: "},
      {"story points past u32", head + "story_points: 4294967296\n---\n",
       "`story_points` out of u32 range: out of range integral type conversion attempted"},
      {"negative story points", head + "story_points: -1\n---\n",
       "`story_points` must be a non-negative integer"},
      {"fractional story points", head + "story_points: 2.5\n---\n",
       "`story_points` must be a non-negative integer"},
      {"quoted story points", head + "story_points: '3'\n---\n",
       "expected integer for `story_points`, got: String(\"3\")"},
      {"invalid parent", head + "parent_id: .x\n---\n",
       "invalid id in `parent_id`: internal error: invalid id: id must not start with '.'"},
      {"impossible due date", head + "due: 2024-02-30\n---\n",
       "invalid date in `due`: input is out of range"},
      {"unreadable completed_at", head + "completed_at: yesterday\n---\n",
       "invalid datetime in `completed_at`: yesterday"},
      {"tags as a string", head + "tags: ux\n---\n",
       "expected list for `tags`, got: String(\"ux\")"},
      {"tags with a number", head + "tags: [ux, 5]\n---\n",
       "expected list of strings for `tags`, got item: Number(5)"},
      {"checklist as a mapping", head + "checklist:\n  a: 1\n---\n",
       "expected list of mappings for `checklist`, got: Mapping {String(\"a\"): Number(1)}"},
      {"checklist item not a mapping", head + "checklist: [x]\n---\n",
       "expected mapping for `checklist` item, got: String(\"x\")"},
      {"checklist item without text",
       head + "checklist:\n  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n---\n",
       "invalid checklist item in `checklist`: missing field `text`"},
      {"checklist item without id or text", head + "checklist:\n  - done: true\n---\n",
       "invalid checklist item in `checklist`: missing field `id`"},
      {"attachment without size",
       head + "attachments:\n  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n    filename: a\n"
              "    rel_path: b\n    added_by: c\n    added_at: 2025-01-01T00:00:00Z\n---\n",
       "invalid attachment in `attachments`: missing field `size_bytes`"},
      {"the first failing key in table order wins",
       "---\nupdated_at: nope\nid: T-001\ntitle: x\npriority: bad\n---\n", "unknown priority: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_taskfile(c.text, kPath);
    // Ends the whole test at the first text that parses, since the lines below need an error to
    // look at.
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), OpError::Kind::Parse);
    EXPECT_EQ(f.error().path(), "tasks/T-001.md");
    EXPECT_EQ(f.error().message(), c.detail);
  }
}

// Whatever a checklist item holds, the task reads to the items (or the error) the record
// decoder gives for the item mappings.
TEST(TaskFile, ChecklistItemsReadAsTheRecordDecoderReadsThem) {
  // There is no column for the outcome: it is worked out from the decoder at run time. A change to
  // the decoder's rules or wording must therefore be matched by the task reader.
  struct Case {
    std::string name;
    std::string items;  // the lines under "checklist:"
  };
  const std::string id = "0190a4c8-7d3e-7c1f-8b2a-0123456789ab";
  // The items vary in key order, quoting, tags, id spelling and value types. They are indented
  // because they are placed directly below the `checklist:` line.
  const Case cases[] = {
      {"usual", "  - id: " + id + "\n    text: Reproduce\n    done: true\n"
                "    completed_at: 2025-03-05T16:20:00Z\n"},
      {"two items, keys in another order",
       "  - text: a\n    done: false\n    id: " + id + "\n  - done: true\n    id: " + id +
           "\n    text: b\n"},
      {"no flag", "  - id: " + id + "\n    text: x\n"},
      {"null completion", "  - id: " + id + "\n    text: x\n    done: true\n    completed_at:\n"},
      {"completion with an offset and a fraction",
       "  - id: " + id + "\n    text: x\n    completed_at: 2025-03-05T16:20:00.5+01:00\n"},
      {"unknown keys", "  - id: " + id + "\n    text: x\n    note: [1, 2]\n    by: ana\n"},
      {"id in capitals", "  - id: 0190A4C8-7D3E-7C1F-8B2A-0123456789AB\n    text: x\n"},
      {"id without hyphens", "  - id: 0190a4c87d3e7c1f8b2a0123456789ab\n    text: x\n"},
      {"id in braces", "  - id: '{" + id + "}'\n    text: x\n"},
      {"quoted keys", "  - \"id\": " + id + "\n    'text': x\n"},
      {"tagged text", "  - id: " + id + "\n    text: !note x\n"},
      {"text as a string tag", "  - id: " + id + "\n    text: !!str 5\n"},
      {"number key", "  - id: " + id + "\n    text: x\n    1: y\n"},
      {"flow item", "  - {id: " + id + ", text: x, done: true}\n"},
      {"missing id", "  - text: x\n"},
      {"missing text", "  - id: " + id + "\n"},
      {"bad id", "  - id: 0190a4c8\n    text: x\n"},
      {"numeric id", "  - id: 5\n    text: x\n"},
      {"text as a number", "  - id: " + id + "\n    text: 5\n"},
      {"null text", "  - id: " + id + "\n    text:\n"},
      {"flag as a word", "  - id: " + id + "\n    text: x\n    done: yes\n"},
      {"null flag", "  - id: " + id + "\n    text: x\n    done: ~\n"},
      {"completion as a date", "  - id: " + id + "\n    text: x\n    completed_at: 2025-03-05\n"},
      {"unreadable completion", "  - id: " + id + "\n    text: x\n    completed_at: soon\n"},
      {"completion as a number", "  - id: " + id + "\n    text: x\n    completed_at: 5\n"},
      {"a bad item after a good one",
       "  - id: " + id + "\n    text: x\n  - id: " + id + "\n    text: y\n    done: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same lines go to both readers: bare to the YAML parser here, and between fences to
    // parse_taskfile below.
    const std::string front = "id: T-001\ntitle: x\nchecklist:\n" + c.items;
    // What the record decoder gives for each item mapping.
    auto mapping = frontmatter::parse_yaml_mapping(front);
    ASSERT_TRUE(mapping.has_value()) << mapping.error();
    // Points into `mapping`, which must stay alive and unchanged while the items are decoded.
    const frontmatter::YamlValue* list = mapping->find("checklist");
    ASSERT_NE(list, nullptr);
    std::vector<ChecklistItem> want;
    // Empty means that every item decoded. The prefix added below keeps it non-empty after any
    // failure, whatever the decoder's own text is.
    std::string want_error;
    for (const auto& item : list->items) {
      auto decoded = record::from_node<ChecklistItem>(frontmatter::yaml_to_node(item), false);
      if (!decoded) {
        // The decoder knows nothing of the field it is used for, so the words that the task reader
        // puts in front are added here.
        want_error = "invalid checklist item in `checklist`: " + decoded.error().to_string();
        // One bad item fails the whole task, so decoding stops there and the good items before it
        // no longer count.
        break;
      }
      want.push_back(std::move(*decoded));
    }
    auto got = parse_taskfile("---\n" + front + "---\n", kPath);
    if (!want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), want_error);
      // A failed parse has no metadata to compare, so go on to the next case.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->metadata.checklist, want);
  }
}

// Reads a file with a byte order mark, CRLF line ends, keys out of order and two null fields, then
// writes it back.
TEST(TaskFile, RewriteNormalisesTheFrontMatterOnly) {
  const std::string text =
      "\xEF\xBB\xBF---\r\n"
      "zz: 1\r\n"
      "updated_at: 2025-03-01T09:30:00+01:00\r\n"
      "priority:\r\n"
      "title: Fix login\r\n"
      "aa: x\r\n"
      "due:\r\n"
      "id: T-001\r\n"
      "---\r\n"
      "Body line\r\n"
      "---\r\n";
  // The mark is gone and the front matter has LF ends, but the body keeps its CRLF and its `---`.
  // The null priority becomes `medium`, while the null due date has no default and is left out.
  // The time moves to UTC, 09:30 at +01:00 being 08:30Z, and the extras are sorted.
  EXPECT_EQ(serialize_taskfile(parse_ok(text)),
            "---\nid: T-001\ntitle: Fix login\nstatus: todo\npriority: medium\n"
            "updated_at: 2025-03-01T08:30:00Z\naa: x\nzz: 1\n---\n"
            "Body line\r\n---\r\n");
}

TEST(TaskFile, WholeSecondsAreWrittenTruncated) {
  TaskFile f = minimal();
  // The largest possible fraction: rounding would give 12:00:01.
  f.metadata.completed_at = at(2025, 1, 1, 12, 0, 0, 999'999'999);
  EXPECT_NE(serialize_taskfile(f).find("completed_at: 2025-01-01T12:00:00Z\n"), std::string::npos);
}

// The function takes keys out of the mapping as it reads them, so the caller's mapping is changed
// even when the call fails.
TEST(TaskFile, MetadataFromYamlEmptiesTheMapping) {
  auto m = frontmatter::parse_yaml_mapping("id: T-001\ntitle: x\nfoo: 1\n");
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(task_metadata_from_yaml(*m, kPath).has_value());
  // The unknown key `foo` is taken out too, not only the known ones.
  EXPECT_TRUE(m->empty());

  auto bad = frontmatter::parse_yaml_mapping("id: T-001\ntitle: x\npriority: nope\ntags: [a]\n");
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(task_metadata_from_yaml(*bad, kPath).has_value());
  // Reading stopped at the bad priority, with `id`, `title` and `priority` already removed. Only
  // `tags`, which is read later, is left, so a mapping cannot be used again after a failure.
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_NE(bad->find("tags"), nullptr);
}

// Trouble in getting the text is told apart from trouble in its content: the error has kind Fs,
// and its cause says what went wrong.
TEST(TaskFile, ReadFailuresAreFs) {
  testing::TempDir dir;
  const store::RootDir root = store::RootDir::open(dir.path()).value();
  auto missing = read_taskfile(root, dir / "tasks/T-404.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(missing.error().cause()->kind, IoErrorKind::NotFound);

  // The byte 0xE9 followed by a line feed is not valid UTF-8. That is found before any parsing, so
  // the error is Fs with InvalidData and not Parse.
  auto latin1 =
      read_taskfile(root, dir.write("tasks/T-002.md", "---\nid: T-002\ntitle: caf\xE9\n---\n"));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(latin1.error().cause()->kind, IoErrorKind::InvalidData);

  // The same root reads a good file, so the refusals around this are due to the files themselves.
  auto ok = read_taskfile(root, dir.write("tasks/T-001.md", serialize_taskfile(minimal())));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, minimal());

  // Read beneath the root: a file that is a link leading out of it is refused.
  testing::TempDir outside;
  // The target is a valid task file, so only its place outside the root can cause the refusal. The
  // link needs the `tasks` directory, which the writes above have already made.
  std::filesystem::create_symlink(outside.write("T-003.md", serialize_taskfile(minimal())),
                                  dir / "tasks/T-003.md");
  auto out = read_taskfile(root, dir / "tasks/T-003.md");
  ASSERT_FALSE(out.has_value());
  // The error names the link as it was asked for, not the file it leads to.
  EXPECT_EQ(out.error().path(), (dir / "tasks/T-003.md").string());
  EXPECT_EQ(out.error().cause()->text, "path escapes project root");
}

}  // namespace
}  // namespace corvane::parser
