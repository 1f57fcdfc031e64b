#include "cli/table.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <numeric>

#include "cli/style.h"
#include "common/unicode.h"

namespace corvane::cli {
namespace {

std::size_t char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  const auto cat = u_charType(static_cast<UChar32>(c));
  if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR) return 0;
  // Hangul medial vowels and final consonants join the preceding syllable.
  if (c >= 0x1160 && c <= 0x11ff) return 0;
  const auto ea = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

// The lines of a cell: cut at line ends, a CRLF's carriage return dropped, tabs shown as one space
// so that they cannot push the frame out of line.
std::vector<std::string> cell_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end != std::string_view::npos && line.ends_with('\r')) line.pop_back();
    std::replace(line.begin(), line.end(), '\t', ' ');
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Appends a word longer than the width as pieces of at most `width` columns; the last piece stays
// open in `cur` so that the next word can follow it.
void break_word(std::string_view word, std::size_t width, std::vector<std::string>& out,
                std::string& cur, std::size_t& cur_w) {
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    const std::size_t w = char_width(unicode::next_code_point(word, i));
    if (cur_w + w > width && !cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
      cur_w = 0;
    }
    cur.append(word.substr(at, i - at));
    cur_w += w;
  }
}

std::string repeat(std::string_view glyph, std::size_t n) {
  std::string out;
  out.reserve(glyph.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(glyph);
  return out;
}

// The widths of the columns: as wide as their content when that fits; otherwise the narrow
// columns keep their width and the wide ones share what is left evenly.
std::vector<std::size_t> column_widths(const std::vector<std::size_t>& natural,
                                       std::optional<std::size_t> width) {
  const std::size_t n = natural.size();
  const std::size_t total = std::accumulate(natural.begin(), natural.end(), std::size_t{0});
  // A frame line on each side, a separator between columns and one space of padding per side.
  const std::size_t overhead = 3 * n + 1;
  if (!width || n == 0 || total + overhead <= *width) return natural;
  std::size_t left = *width > overhead + n ? *width - overhead : n;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return natural[a] < natural[b]; });
  std::vector<std::size_t> out(n, 1);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t col = order[k];
    const std::size_t share = std::max<std::size_t>(1, left / (n - k));
    out[col] = std::min(natural[col], share);
    out[col] = std::max<std::size_t>(out[col], 1);
    left = left > out[col] ? left - out[col] : 0;
  }
  return out;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      ++w;
      ++i;
      continue;
    }
    w += char_width(unicode::next_code_point(text, i));
  }
  return w;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> out;
  for (std::string& line : cell_lines(text)) {
    if (display_width(line) <= width) {
      out.push_back(std::move(line));
      continue;
    }
    std::string cur;
    std::size_t cur_w = 0;
    bool started = false;
    std::string_view rest = line;
    while (true) {
      const std::size_t sp = rest.find(' ');
      const std::string_view word = rest.substr(0, sp);
      const std::size_t ww = display_width(word);
      if (started && cur_w + 1 + ww <= width) {
        cur.push_back(' ');
        cur.append(word);
        cur_w += 1 + ww;
      } else {
        if (started) {
          out.push_back(std::move(cur));
          cur.clear();
          cur_w = 0;
        }
        if (ww <= width) {
          cur.assign(word);
          cur_w = ww;
        } else {
          break_word(word, width, out, cur, cur_w);
        }
        started = true;
      }
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    out.push_back(std::move(cur));
  }
  return out;
}

std::string Table::render(const TableLayout& layout) const {
  const std::size_t n = headers_.size();
  std::vector<std::size_t> natural(n, 0);
  auto widen = [&](std::size_t col, std::string_view text) {
    for (const std::string& line : cell_lines(text)) {
      natural[col] = std::max(natural[col], display_width(line));
    }
  };
  for (std::size_t c = 0; c < n; ++c) widen(c, headers_[c]);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < n && c < row.size(); ++c) widen(c, row[c].text);
  }
  const std::vector<std::size_t> widths = column_widths(natural, layout.width);

  std::string out;
  auto rule = [&](std::string_view left, std::string_view line, std::string_view cross,
                  std::string_view right) {
    out.append(left);
    for (std::size_t c = 0; c < n; ++c) {
      if (c > 0) out.append(cross);
      out.append(repeat(line, widths[c] + 2));
    }
    out.append(right);
  };
  // One table row: each cell wrapped into its column, styled per fragment so that no escape
  // sequence spans a frame glyph or the padding.
  auto row_lines = [&](const std::vector<Cell>& cells, bool header) {
    std::vector<std::vector<std::string>> wrapped(n);
    std::size_t height = 1;
    for (std::size_t c = 0; c < n; ++c) {
      wrapped[c] = wrap_text(c < cells.size() ? std::string_view(cells[c].text) : "", widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (std::size_t k = 0; k < height; ++k) {
      out.append("\n│");
      for (std::size_t c = 0; c < n; ++c) {
        if (c > 0) out.append("┆");
        const std::string frag = k < wrapped[c].size() ? wrapped[c][k] : std::string();
        const std::size_t pad = widths[c] - std::min(widths[c], display_width(frag));
        const Cell* cell = c < cells.size() ? &cells[c] : nullptr;
        const std::size_t before = cell != nullptr && cell->centered ? pad / 2 : 0;
        std::string styled = frag;
        if (!frag.empty() && header) {
          styled = style::bold(frag);
        } else if (!frag.empty() && layout.colors && cell != nullptr && cell->color) {
          styled = style::fg(*cell->color, frag);
        }
        out.append(" ").append(before, ' ').append(styled).append(pad - before, ' ').append(" ");
      }
      out.append("│");
    }
  };

  rule("┌", "─", "┬", "┐");
  std::vector<Cell> header_cells;
  for (const std::string& h : headers_) header_cells.push_back(Cell{h, std::nullopt, false});
  row_lines(header_cells, true);
  out.append("\n");
  rule("╞", "═", "╪", "╡");
  for (const auto& row : rows_) row_lines(row, false);
  out.append("\n");
  rule("└", "─", "┴", "┘");
  return out;
}

}  // namespace corvane::cli
