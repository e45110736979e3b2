// The column aligner of the rule table.
#pragma once

#include <string>
#include <string_view>

namespace portvane::cli {

// Aligns tab-separated cells: each tab-ended column is as wide as its widest
// cell (in code points) plus `padding` spaces; the last cell of a line is
// written unpadded. Lines end in "\n".
std::string AlignColumns(std::string_view text, size_t padding = 2);

}  // namespace portvane::cli
