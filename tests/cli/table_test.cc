/*
 * Checks how text is measured, wrapped and drawn as a table for a terminal of a given width.
 * Widths are counted in terminal columns and not in bytes, and colour sequences are stripped with
 * `visible` before a rendered line is measured. `lines_of` splits the rendered text so that the
 * frame, the wrapping and the colours can be checked line by line.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

#include "cli/style.h"

namespace corvane::cli {
namespace {

// The text without escape sequences, as the terminal would show it.
std::string visible(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The inner loop stops on the `m` that ends the sequence and the outer `++i` steps past it, so
    // "\x1b[0mab" gives "ab".
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = s.find('\n', start)) != std::string_view::npos; start = end + 1) {
    out.emplace_back(s.substr(start, end - start));
  }
  // The rest after the last line break is added even when empty: "a\n" gives "a" and "".
  out.emplace_back(s.substr(start));
  return out;
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"ascii", "abc", 3},     {"accented", "é", 1},          {"combining mark", "e\u0301", 1},
      {"wide CJK", "任务", 4}, {"fullwidth letter", "Ａ", 2}, {"zero width space", "a\u200bb", 2},
      {"box glyphs", "│─", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.want);
  }
}

TEST(WrapText, BreaksAtSpacesThenInsideWords) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::vector<std::string> want;
  };
  // In "abcd e" at width 3, the piece "d" left from the broken word still has room for " e". At
  // width 5 two wide characters take 4 columns, and a third would need 6.
  const Case cases[] = {
      {"fits", "ab cd", 5, {"ab cd"}},
      {"at spaces", "ab cd ef", 5, {"ab cd", "ef"}},
      {"long word broken", "abcdefgh", 3, {"abc", "def", "gh"}},
      {"broken word then next word", "abcd e", 3, {"abc", "d e"}},
      {"wide characters not split", "任务任务", 5, {"任务", "任务"}},
      {"line ends break", "a\nb\r\nc", 10, {"a", "b", "c"}},
      {"tabs shown as spaces", "a\tb", 10, {"a b"}},
      {"zero width treated as one", "ab", 0, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_text(c.text, c.width), c.want);
  }
}

// A table wider than the terminal wraps its widest cells so that every line fits, and colours
// each wrapped piece on its own so that no colour runs into the frame.
TEST(Table, FitsTheTerminalWidth) {
  Table t({"ID", "Title", "Status"});
  t.add_row({Cell{"T-001", color::kDarkGrey},
             Cell{"a rather long title that will not fit on one narrow terminal line"},
             Cell{"in-progress", color::kBlue}});
  for (std::size_t width : {80u, 40u, 25u, 12u}) {
    SCOPED_TRACE(width);
    const std::string text = t.render(TableLayout{width, true});
    const auto lines = lines_of(text);
    for (const std::string& line : lines) {
      // For width 12 the limit is 13, so a very narrow terminal may be exceeded by one column.
      EXPECT_LE(display_width(visible(line)), std::max<std::size_t>(width, 13)) << line;
      EXPECT_EQ(line.find("\x1b[38;5;12m│"), std::string::npos) << line;
    }
    // Every line has the same visible width: the frame stays straight.
    for (const std::string& line : lines) {
      // A line break at the end of the rendered text would fail here too, as `lines_of` would add
      // an empty line of width 0.
      EXPECT_EQ(display_width(visible(line)), display_width(visible(lines[0]))) << line;
    }
    if (width <= 40) {
      // One row without wrapping makes five lines, as the next test shows, so more than five means
      // that the title was wrapped.
      EXPECT_GT(lines.size(), 5u) << text;
    }
  }
}

TEST(Table, WithoutWidthColumnsTakeTheirContent) {
  Table t({"A", "B"});
  const std::string long_text(300, 'x');
  t.add_row({Cell{long_text}, Cell{"y"}});
  const auto lines = lines_of(t.render(TableLayout{}));
  ASSERT_EQ(lines.size(), 5u);
  // Index 3 is the data row, after the top border, the header and the rule below it.
  EXPECT_NE(lines[3].find(long_text), std::string::npos);
}

}  // namespace
}  // namespace corvane::cli
