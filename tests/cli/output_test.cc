/*
 * Pins the exact text the output helpers produce: shortened cells, pretty JSON, colour sequences,
 * text made fit for a terminal, tables and the detail view of one entity. The helpers either
 * return a string or write to a StringWriter, which keeps the text in memory and can be told to
 * fail. The table tests go from JSON values to a finished frame, and a TableLayout decides about
 * width and colours. Where a full frame would hide the point, a test searches the table for a
 * styled cell or a piece of a row.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include "cli/style.h"
#include "common/json.h"
#include "support/console.h"

namespace corvane::cli {
namespace {

using testing::StringWriter;

// Appends the whole byte sequence n times, so a multi-byte character stays intact; zero or a
// negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(TruncateCell, CountsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit is 60 characters, the ellipsis included: 61 letters become 59 letters plus "…",
  // which is 60 again. The 40 emoji take 160 bytes but stay whole, because bytes do not count.
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 60", repeat("a", 60), repeat("a", 60)},
      {"61", repeat("a", 61), repeat("a", 59) + "…"},
      {"40 four-byte characters", repeat("😀", 40), repeat("😀", 40)},
      {"61 two-byte characters", repeat("é", 61), repeat("é", 59) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_cell(c.in), c.want);
  }
}

TEST(PrintJson, PrettyWithSortedKeysAndOneLineEnd) {
  struct Case {
    const char* name;
    json::Value value;
    std::string want;
  };
  // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), whatever order the value was
  // built in. Each text ends in one line feed.
  const Case cases[] = {
      {"empty object", json::Value::object(), "{}\n"},
      {"empty array", json::Value::array(), "[]\n"},
      {"keys sorted by bytes", json::Value{{"b", 1}, {"B", 2}, {"a", json::Value::array({1, "x"})}},
       "{\n  \"B\": 2,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": 1\n}\n"},
      {"escapes", json::Value("a\"\x1b"), "\"a\\\"\\u001b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    ASSERT_TRUE(print_json(out, c.value).has_value());
    EXPECT_EQ(out.text, c.want);
  }
}

// The writer's own error code must come back unchanged, so that the caller can tell a broken pipe
// from other failures.
TEST(PrintJson, ReportsTheWriteFailure) {
  StringWriter out;
  out.fail = IoError::from_errno(EPIPE);
  auto r = print_json(out, json::Value::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EPIPE);
}

// Colours end with 39, which resets the foreground alone, while bold and dim end with 0, which
// resets everything. The nesting is part of the contract: bold_green has bold outside, bold_cyan
// has the colour outside.
TEST(Style, WrapsTextInFixedSequences) {
  EXPECT_EQ(style::dim("x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(style::bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(style::bold_green("x"), "\x1b[1m\x1b[32mx\x1b[39m\x1b[0m");
  EXPECT_EQ(style::bold_red("x"), "\x1b[1m\x1b[31mx\x1b[39m\x1b[0m");
  EXPECT_EQ(style::cyan("x"), "\x1b[36mx\x1b[39m");
  EXPECT_EQ(style::bold_cyan("x"), "\x1b[36m\x1b[1mx\x1b[0m\x1b[39m");
}

TEST(TerminalText, ReplacesControlsButKeepsLayout) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Controls that have a picture symbol show it; C1 controls and ill-formed bytes become U+FFFD.
  // The NUL case passes its length, since a plain C string would end at the first byte. The
  // literals are split before "b" because b is a hex digit and would otherwise be read as part of
  // the \x escape.
  const Case cases[] = {
      {"plain and wide text unchanged", "Tâche 任务 ✓", "Tâche 任务 ✓"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"CR of a CRLF kept", "a\r\nb", "a\r\nb"},
      {"lone CR shown", "a\rb", "a␍b"},
      {"escape sequence shown", "\x1b[2J", "␛[2J"},
      {"NUL and BEL", std::string("\0\a", 2), "␀␇"},
      {"DEL", "\x7f", "␡"},
      {"C1 control",
       "a\xc2\x9b"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"ill-formed byte",
       "a\x9b"
       "b",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_text(c.in), c.want);
  }
}

// Without colours and width, the frame, the bold header and the cell texts in their exact form.
TEST(TaskTable, ExactLayout) {
  // The second hit has a title and nothing else: a missing id shows as "?", other missing cells as
  // a dash.
  const json::Value hits = json::Value::parse(R"([
    {"id": "T-001", "title": "Write docs", "status": "todo", "priority": "high", "due": "2026-03-01"},
    {"title": "x"}
  ])");
  // Column widths ignore the bold sequences: "ID" is padded to the five characters of "T-001". The
  // last border has no line feed after it.
  const std::string want =
      "┌───────┬────────────┬────────┬──────────┬────────────┐\n"
      "│ \x1b[1mID\x1b[0m    ┆ \x1b[1mTitle\x1b[0m      ┆ \x1b[1mStatus\x1b[0m ┆ "
      "\x1b[1mPriority\x1b[0m ┆ \x1b[1mDue\x1b[0m        │\n"
      "╞═══════╪════════════╪════════╪══════════╪════════════╡\n"
      "│ T-001 ┆ Write docs ┆ todo   ┆ high     ┆ 2026-03-01 │\n"
      "│ ?     ┆ x          ┆ —      ┆ —        ┆ —          │\n"
      "└───────┴────────────┴────────┴──────────┴────────────┘";
  EXPECT_EQ(print_task_table(hits, TableLayout{std::nullopt, false}), want);
}

TEST(TaskTable, CellColours) {
  struct Case {
    const char* name;
    json::Value hit;
    std::vector<std::string> want;  // styled cells that must appear
  };
  auto fg = [](int c, std::string_view t) { return style::fg(c, t); };
  // A missing cell takes the fallback colour of its column: the dash is grey under Due but white
  // under Priority.
  const Case cases[] = {
      {"id and due grey",
       {{"id", "T-7"}, {"due", "2026-01-01"}},
       {fg(color::kDarkGrey, "T-7"), fg(color::kDarkGrey, "2026-01-01")}},
      {"missing due grey dash", {{"id", "T-7"}}, {fg(color::kDarkGrey, "—")}},
      {"todo low",
       {{"status", "todo"}, {"priority", "low"}},
       {fg(color::kDarkGrey, "todo"), fg(color::kDarkGrey, "low")}},
      {"in-progress medium",
       {{"status", "in-progress"}, {"priority", "medium"}},
       {fg(color::kBlue, "in-progress"), fg(color::kBlue, "medium")}},
      {"blocked high",
       {{"status", "blocked"}, {"priority", "high"}},
       {fg(color::kRed, "blocked"), fg(color::kYellow, "high")}},
      {"done critical",
       {{"status", "done"}, {"priority", "critical"}},
       {fg(color::kGreen, "done"), fg(color::kRed, "critical")}},
      {"other status and missing priority white",
       {{"status", "review"}},
       {fg(color::kWhite, "review"), fg(color::kWhite, "—")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default layout has colours on. The search covers the whole table, so it proves the
    // styling of a text, not the column it stands in.
    const std::string table = print_task_table(json::Value::array({c.hit}), TableLayout{});
    for (const std::string& cell : c.want) EXPECT_NE(table.find(cell), std::string::npos) << table;
  }
  const std::string plain = print_task_table(
      json::Value::array({{{"id", "T-7"}, {"status", "done"}}}), TableLayout{std::nullopt, false});
  EXPECT_EQ(plain.find("\x1b[38;5;"), std::string::npos) << "NO_COLOR leaves out cell colours";
  EXPECT_NE(plain.find("\x1b[1mID\x1b[0m"), std::string::npos) << "headers stay bold";
}

// An empty array, a value that is no array and null are treated alike. The row has no colours even
// though the default layout allows them, and its column widths come from the headers.
TEST(TaskTable, NoHitsGiveOneRowOfCentredDashes) {
  for (const json::Value& hits : {json::Value::array(), json::Value::object(), json::Value()}) {
    const std::string table = print_task_table(hits, TableLayout{});
    EXPECT_NE(table.find("│ —  ┆   —   ┆   —    ┆    —     ┆  —  │"), std::string::npos) << table;
    EXPECT_EQ(table.find("\x1b[38;5;"), std::string::npos);
  }
}

// Shortening and control replacement also apply inside table cells: the escape sequence in the id
// must appear as visible text and never as a raw sequence.
TEST(TaskTable, TitleShortenedAndControlsShown) {
  const std::string title = repeat("t", 70);
  const std::string table =
      print_task_table(json::Value::array({{{"id", "T-1\x1b[2J"}, {"title", title}}}),
                       TableLayout{std::nullopt, false});
  EXPECT_NE(table.find(repeat("t", 59) + "…"), std::string::npos);
  EXPECT_NE(table.find("T-1␛[2J"), std::string::npos);
  EXPECT_EQ(table.find("\x1b[2J"), std::string::npos);
}

TEST(ThemeTable, Cells) {
  // Only the boolean true counts as built in, so the string "yes" in the second theme gives a
  // yellow "no". The third theme has no id and gets a cyan "?".
  const json::Value themes = json::Value::parse(R"([
    {"id": "dawn", "name": "Dawn", "base": "light", "builtin": true},
    {"id": "mine", "builtin": "yes"},
    {"name": "no id"}
  ])");
  const std::string table = print_theme_table(themes, TableLayout{});
  for (const std::string& cell : {style::fg(color::kCyan, "dawn"), style::fg(color::kGreen, "yes"),
                                  style::fg(color::kCyan, "mine"), style::fg(color::kYellow, "no"),
                                  style::fg(color::kCyan, "?")}) {
    EXPECT_NE(table.find(cell), std::string::npos) << table;
  }
  const std::string empty = print_theme_table(json::Value::array(), TableLayout{});
  // Top border, header and separator end in a line feed and the bottom border does not, so three
  // line feeds mean that there is no row.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 3) << "frame and header only:\n" << empty;
}

TEST(TemplateTable, Cells) {
  // Covers the forms of "variables": the number 3 is left out of the list, an empty array gives an
  // empty cell, and a value that is no array gives a dash. A null description looks like a missing
  // one.
  const json::Value templates = json::Value::parse(R"([
    {"id": "bug", "label": "Bug", "description": null, "variables": ["name", 3, "date"]},
    {"id": "note", "label": "Note", "variables": []},
    {"id": "x", "variables": "name"}
  ])");
  const std::string table = print_template_table(templates, TableLayout{std::nullopt, false});
  EXPECT_NE(table.find("│ bug  ┆ Bug   ┆ —           ┆ name, date │"), std::string::npos) << table;
  EXPECT_NE(table.find("│ note ┆ Note  ┆ —           ┆            │"), std::string::npos) << table;
  EXPECT_NE(table.find("│ x    ┆ —     ┆ —           ┆ —          │"), std::string::npos) << table;
}

TEST(EntityDetail, TaskView) {
  const json::Value task = json::Value::parse(R"({
    "kind": "task", "path": "/p/tasks/T-001.md",
    "metadata": {"title": "Ship", "tags": ["a","b"], "due": null, "a_very_long_key_name": 1,
                 "status": "todo"},
    "body": "Body text"
  })");
  StringWriter out;
  print_entity_detail(out, task);
  // The title serves as the heading and is not repeated among the keys, and the null "due" is left
  // out. Keys are sorted and padded to 14 characters, so "status" gets eight spaces; a longer key
  // is neither cut nor padded. Values are compact JSON, which is why strings keep their quotes.
  const std::string want = style::bold("Ship") + "\n" + style::dim("/p/tasks/T-001.md") + "\n\n" +
                           style::cyan("  a_very_long_key_name") + " 1\n" +
                           style::cyan("  status        ") + " \"todo\"\n" +
                           style::cyan("  tags          ") + " [\"a\",\"b\"]\n" + "\n" +
                           style::dim("---") + "\nBody text\n";
  EXPECT_EQ(out.text, want);
}

// With null metadata the title falls back to a dash, and the missing path still prints its empty
// dim line. An empty body leaves out the "---" separator as well.
TEST(EntityDetail, DocWithoutTitleOrBody) {
  StringWriter out;
  print_entity_detail(out, json::Value::parse(R"({"kind": "doc", "metadata": null, "body": ""})"));
  EXPECT_EQ(out.text, style::bold("—") + "\n" + style::dim("") + "\n\n");
}

}  // namespace
}  // namespace corvane::cli
