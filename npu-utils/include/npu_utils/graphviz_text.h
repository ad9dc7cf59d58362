// Graphviz text pieces: DOT and HTML escapes, digit grouping, and the HTML-like tables drawn
// inside nodes. Apart from the file writer, so that units drawing a node do not parse
// <filesystem> and <mutex>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace npu_utils {

// Escapes text for a double-quoted DOT string: '"' and '\' get a backslash, '&' becomes "&amp;"
// (Graphviz reads entities in strings), a line feed becomes "\n" and a carriage return "\r" (as
// DOT escapes), so no model text can close the string or inject attributes, and Graphviz draws
// the text as given.
std::string dot_escape(std::string_view text);

// Escapes text for an HTML-like DOT label: & < > " ' become entities.
std::string html_escape(std::string_view text);

// Decimal with "," between groups of three digits counted from the right (1234567 -> 1,234,567).
std::string group_digits(uint64_t value);

// SipHash-1-3 of `data` under the key (k0, k1), as the 64-bit result.
uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, std::size_t len);

// Alignment of an HTML table cell.
enum class CellAlign { Left, Right, Center };

// One cell of an HTML-like table.
struct HtmlCell {
  std::string text;
  CellAlign align = CellAlign::Left;
};

// A table drawn inside an operator node: rows of cells.
struct HtmlTable {
  std::vector<std::vector<HtmlCell>> rows;

  // Appends the table as an HTML-like TABLE element; cell texts are HTML-escaped.
  void write_html(std::string& out) const;
};

}  // namespace npu_utils
