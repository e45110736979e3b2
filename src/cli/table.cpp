// The column aligner of the rule table.
#include "cli/table.h"

#include <algorithm>

#include "util/text.h"

namespace portvane::cli {
namespace {

// Width of a cell in code points; each byte that is not valid UTF-8 counts
// as one, so a broken host name cannot shrink its column.
size_t cellWidth(std::string_view cell) {
  size_t width = 0;
  for (size_t pos = 0; pos < cell.size(); ++width) {
    if (static_cast<unsigned char>(cell[pos]) < 0x80) {
      ++pos;  // the usual case, without decoding
    } else {
      pos += util::DecodeRune(cell, pos).len;
    }
  }
  return width;
}

// Calls cell(column, text) for each tab-ended cell of each line of `piece`
// and last(text, newline) for the final cell of the line.
template <class Cell, class Last>
void forEachLine(std::string_view piece, Cell cell, Last last) {
  while (!piece.empty()) {
    size_t end = piece.find('\n');
    std::string_view rest = piece.substr(0, end);
    const bool newline = end != std::string_view::npos;
    piece = newline ? piece.substr(end + 1) : std::string_view();
    size_t column = 0;
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos;
         rest.remove_prefix(tab + 1)) {
      cell(column++, rest.substr(0, tab));
    }
    last(rest, newline);
  }
}

}  // namespace

void ColumnAligner::Measure(std::string_view piece) {
  forEachLine(
      piece,
      [this](size_t column, std::string_view text) {
        if (widths_.size() <= column) widths_.resize(column + 1, 0);
        widths_[column] = std::max(widths_[column], cellWidth(text));
      },
      [](std::string_view, bool) {});
}

void ColumnAligner::Append(std::string_view piece, std::string& out) const {
  forEachLine(
      piece,
      [this, &out](size_t column, std::string_view text) {
        // A piece that was never measured still comes out whole.
        const size_t width = cellWidth(text);
        const size_t column_width = column < widths_.size() ? widths_[column] : 0;
        out.append(text);
        out.append(std::max(column_width, width) + padding_ - width, ' ');
      },
      [&out](std::string_view text, bool newline) {
        out.append(text);
        if (newline) out.push_back('\n');
      });
}

std::string AlignColumns(std::string_view text, size_t padding) {
  // Every line must be known before any column width is: a wide cell in the
  // last row widens the header too.
  ColumnAligner aligner(padding);
  aligner.Measure(text);
  std::string out;
  aligner.Append(text, out);
  return out;
}

}  // namespace portvane::cli
