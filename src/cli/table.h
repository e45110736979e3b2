// The column aligner of the rule table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::cli {

// Aligns tab-separated cells: each tab-ended column is as wide as its widest
// cell (in code points) plus `padding` spaces; the last cell of a line is
// written unpadded. Lines end in "\n".
std::string AlignColumns(std::string_view text, size_t padding = 2);

// AlignColumns in two passes over text that comes in pieces, so that a large
// table never has to be held whole: every piece is measured first, then each
// is appended aligned. A piece holds whole lines (only the last may lack its
// line feed), and the same pieces come in the same order in both passes.
class ColumnAligner {
 public:
  explicit ColumnAligner(size_t padding = 2) : padding_(padding) {}

  // Widens the columns to fit the lines of `piece`.
  void Measure(std::string_view piece);
  // Appends the lines of `piece` to `out`, aligned to the measured widths.
  void Append(std::string_view piece, std::string& out) const;

 private:
  size_t padding_;
  std::vector<size_t> widths_;  // of the tab-ended columns, without padding
};

}  // namespace portvane::cli
