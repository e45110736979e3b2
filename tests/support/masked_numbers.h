// Error texts that name a randomly numbered file, made comparable as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portvane::testing {

// `text` with each number that follows `marker` replaced by "#", where the
// number is written as util::RandomU32 values are printed: decimal, without
// a leading zero, at most ten digits. Anything else after a marker is kept
// as it is, so that a comparison with the expected text fails on it.
inline std::string MaskRandomNumbers(std::string_view text, std::string_view marker) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
    const size_t digits = at + marker.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const size_t count = end - digits;
    const bool canonical = count >= 1 && count <= 10 && (count == 1 || text[digits] != '0');
    out.append(text.substr(from, digits - from));
    out += canonical ? std::string("#") : std::string(text.substr(digits, count));
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace portvane::testing
