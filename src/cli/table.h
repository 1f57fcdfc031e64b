#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Palette numbers of the table cell colours.
namespace color {
inline constexpr int kDarkGrey = 8;
inline constexpr int kRed = 9;
inline constexpr int kGreen = 10;
inline constexpr int kYellow = 11;
inline constexpr int kBlue = 12;
inline constexpr int kCyan = 14;
inline constexpr int kWhite = 15;
}  // namespace color

// How a table is laid out on the terminal at hand.
struct TableLayout {
  // Terminal columns to fit into; without it every column is as wide as its widest content.
  std::optional<std::size_t> width;
  // Whether cells get their colours (headers are bold either way).
  bool colors = true;
};

// One body cell.
struct Cell {
  std::string text;
  std::optional<int> color;
  bool centered = false;
};

// A table in the one style all human tables share: a light frame, a double line under the bold
// header, dashed lines between columns and none between rows. Cell text is shown as given, so
// callers pass text already made safe for the terminal.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

  // Adds a row with one cell per column.
  void add_row(std::vector<Cell> cells) { rows_.push_back(std::move(cells)); }

  // The table's lines joined by line ends, without a final one.
  std::string render(const TableLayout& layout) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<Cell>> rows_;
};

// Terminal columns the text takes: two for wide East Asian characters, none for combining marks
// and format characters, one for the rest.
std::size_t display_width(std::string_view text);

// The text cut into lines of at most `width` columns, breaking at spaces where it can and inside
// words where it must; line ends in the text always break.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace corvane::cli
