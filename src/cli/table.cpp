// The column aligner of the rule table.
#include "cli/table.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace portvane::cli {
namespace {

// Width of a cell in code points; each byte that is not valid UTF-8 counts
// as one, so a broken host name cannot shrink its column.
size_t cellWidth(std::string_view cell) {
  size_t width = 0;
  for (size_t pos = 0; pos < cell.size(); ++width) {
    pos += util::DecodeRune(cell, pos).len;
  }
  return width;
}

struct Line {
  std::vector<std::string_view> cells;  // the tab-ended cells
  std::string_view last;                // the final, unaligned cell
  bool newline = false;
};

}  // namespace

std::string AlignColumns(std::string_view text, size_t padding) {
  // Every line must be known before any column width is: a wide cell in the
  // last row widens the header too.
  std::vector<Line> lines;
  std::vector<size_t> widths;
  while (!text.empty()) {
    Line line;
    size_t end = text.find('\n');
    std::string_view rest = text.substr(0, end);
    line.newline = end != std::string_view::npos;
    text = line.newline ? text.substr(end + 1) : std::string_view();
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos;
         rest.remove_prefix(tab + 1)) {
      std::string_view cell = rest.substr(0, tab);
      size_t column = line.cells.size();
      if (widths.size() <= column) widths.resize(column + 1, 0);
      widths[column] = std::max(widths[column], cellWidth(cell));
      line.cells.push_back(cell);
    }
    line.last = rest;
    lines.push_back(std::move(line));
  }

  std::string out;
  for (const Line& line : lines) {
    for (size_t column = 0; column < line.cells.size(); ++column) {
      out.append(line.cells[column]);
      out.append(widths[column] + padding - cellWidth(line.cells[column]), ' ');
    }
    out.append(line.last);
    if (line.newline) out.push_back('\n');
  }
  return out;
}

}  // namespace portvane::cli
