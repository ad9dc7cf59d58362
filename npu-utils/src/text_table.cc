// Rendering of the box-drawn diagnostic text tables.
#include "npu_utils/text_table.h"

#include <algorithm>
#include <string_view>

namespace npu_utils {

// Renders rows of cells, which may span several columns and hold several lines, as one string of
// box-drawn text. render_table first settles the column widths in two passes, single-span cells
// and then spanning ones, and after that draws row by row. Above each row goes a horizontal rule
// whose junctions depend on the column boundaries of the rows on both sides, so the previous row's
// boundaries are carried along. Text is centred by its displayed width, not by its byte count.
const TableStyle kDoubleStyle = {"╔", "╗", "╚", "╝", "═", "║", "╦", "╩", "╠", "╣", "╬"};
const TableStyle kThinStyle = {"┌", "┐", "└", "┘", "─", "│", "┬", "┴", "├", "┤", "┼"};
const TableStyle kBlankStyle = {"", "", "", "", "", "", "", "", "", "", ""};

namespace {

// Counts UTF-8 code points, one column each, by skipping continuation bytes (10xxxxxx) and NULs:
// "é" is the bytes C3 A9, of which C3 counts and A9 does not, so its width is 1.
size_t display_width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80 && c != 0) ++n;
  return n;
}

// The result holds at least one line: an empty text gives one empty line, and "a\n" gives "a" and
// an empty line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find('\n', start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string repeat(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string render_table(const TableRows& rows, const TableStyle& st) {
  size_t ncols = 0;
  for (const auto& r : rows) {
    size_t n = 0;
    // A span of 0 counts as 1, here and in the passes below, so that each cell advances the
    // column.
    for (const auto& c : r) n += std::max<size_t>(c.span, 1);
    ncols = std::max(ncols, n);
  }
  // With no rows there is still one column, which has no inner boundary, so the closing rule never
  // indexes the empty prev.
  if (ncols == 0) ncols = 1;
  // Column widths from single-span cells; spanning cells widen the last column they cover.
  std::vector<size_t> w(ncols, 0);
  for (const auto& r : rows) {
    size_t col = 0;
    for (const auto& c : r) {
      if (c.span <= 1)
        for (const auto& line : split_lines(c.text)) w[col] = std::max(w[col], display_width(line));
      col += std::max<size_t>(c.span, 1);
    }
  }
  for (const auto& r : rows) {
    size_t col = 0;
    for (const auto& c : r) {
      size_t span = std::max<size_t>(c.span, 1);
      if (span > 1) {
        size_t avail = 0;
        for (size_t k = col; k < col + span && k < ncols; ++k) avail += w[k] + 2;
        // A spanning cell gains the separators it covers and loses its own two padding spaces:
        // widths 3 and 4 give 5 + 6 + 1 - 2 = 10. A text 14 wide then widens the last column by 4.
        avail = avail + (span - 1) - 2;
        size_t need = 0;
        for (const auto& line : split_lines(c.text)) need = std::max(need, display_width(line));
        if (need > avail) w[std::min(col + span, ncols) - 1] += need - avail;
      }
      col += span;
    }
  }
  // Column boundaries of each row (positions after which a vertical line stands).
  auto boundaries = [&](const std::vector<TableCell>& r) {
    std::vector<bool> b(ncols + 1, false);
    size_t col = 0;
    b[0] = true;
    for (const auto& c : r) {
      col += std::max<size_t>(c.span, 1);
      if (col <= ncols) b[col] = true;
    }
    b[ncols] = true;
    return b;
  };
  auto hline = [&](const std::vector<bool>* above, const std::vector<bool>* below, const char* left,
                   const char* right) {
    std::string s = left;
    for (size_t k = 0; k < ncols; ++k) {
      s += repeat(st.h, w[k] + 2);
      if (k + 1 < ncols) {
        bool a = above && (*above)[k + 1], b = below && (*below)[k + 1];
        // A line on both sides gives a cross, one only above or only below gives a tee, and none
        // leaves the rule unbroken, as under a spanning cell.
        s += a && b ? st.ji : a ? st.jb : b ? st.jt : st.h;
      }
    }
    return s + right;
  };
  std::string out;
  std::vector<bool> prev;
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    auto b = boundaries(rows[ri]);
    out += ri == 0 ? hline(nullptr, &b, st.tl, st.tr) : hline(&prev, &b, st.jl, st.jr);
    out += "\n";
    // Cell widths and lines of this row.
    std::vector<std::pair<size_t, std::vector<std::string>>> cells;
    size_t col = 0, height = 1;
    for (const auto& c : rows[ri]) {
      size_t span = std::max<size_t>(c.span, 1);
      size_t width = 0;
      for (size_t k = col; k < col + span && k < ncols; ++k) width += w[k] + 2;
      width = width + (span - 1) - 2;
      cells.emplace_back(width, split_lines(c.text));
      height = std::max(height, cells.back().second.size());
      col += span;
    }
    // Missing trailing cells render empty.
    while (col < ncols) {
      cells.emplace_back(w[col], std::vector<std::string>{""});
      ++col;
    }
    for (size_t li = 0; li < height; ++li) {
      out += st.v;
      for (const auto& [width, lines] : cells) {
        std::string text = li < lines.size() ? lines[li] : "";
        size_t tw = display_width(text);
        // An odd remainder goes to the right: width 6 with a text of 3 pads 1 left and 2 right.
        // The comparison keeps the unsigned subtraction from wrapping.
        size_t padl = width > tw ? (width - tw) / 2 : 0;
        size_t padr = width > tw ? width - tw - padl : 0;
        out += " " + std::string(padl, ' ') + text + std::string(padr, ' ') + " " + st.v;
      }
      out += "\n";
    }
    prev = b;
  }
  out += hline(&prev, nullptr, st.bl, st.br);
  return out;
}

}  // namespace npu_utils
