// Box-drawn text tables of the diagnostic forms (shapes, contractions): centred cells, spans,
// multi-line cells.
#pragma once

#include <string>
#include <vector>

namespace npu_utils {

struct TableStyle {
  // corners tl tr bl br, horizontal, vertical, joints top bottom left right inside
  const char* tl; const char* tr; const char* bl; const char* br;
  const char* h; const char* v;
  const char* jt; const char* jb; const char* jl; const char* jr; const char* ji;
};
// The double-line default: ╔ ╗ ╚ ╝ ═ ║ ╦ ╩ ╠ ╣ ╬.
extern const TableStyle kDoubleStyle;
// The thin single-line style: ┌ ┐ └ ┘ ─ │ ┬ ┴ ├ ┤ ┼.
extern const TableStyle kThinStyle;
// The blank style: every character U+0000, left out of the rendered text.
extern const TableStyle kBlankStyle;

// One cell: its text (may span lines) and the number of columns it covers.
struct TableCell {
  std::string text;
  size_t span = 1;
};

// A grid of cells, row by row; a row shorter than the widest renders blank cells at its end.
using TableRows = std::vector<std::vector<TableCell>>;

// Renders rows of cells; every cell centred with one blank of padding on each side.
std::string render_table(const TableRows& rows, const TableStyle& style);

}  // namespace npu_utils
