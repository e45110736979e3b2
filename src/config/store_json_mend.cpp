// Repair of the two things in a store's strings that the JSON reader refuses
// but the store reads as U+FFFD.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "config/store_internal.h"
#include "util/text.h"

namespace portvane::config {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape whose backslash is at `pos`, or -1.
int escapeUnit(std::string_view s, size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = pos + 2; k < pos + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit << 4 | h;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Moves from `pos` to the first backslash or byte of 0x80 and up, or to the
// end, flipping `in_string` at every quote passed: with no backslash before
// it, no quote in between is escaped. Nearly every byte of a store is passed
// here, eight at a time.
size_t skipPlain(std::string_view s, size_t pos, bool& in_string) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = kOnes * 0x80;
  constexpr uint64_t kLow = kOnes * 0x7F;
  // 0x80 in exactly the bytes of v that are zero.
  auto zeroBytes = [](uint64_t v) { return ~(((v & kLow) + kLow) | v | kLow); };
  bool flip = false;
  while (pos + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    if (((w & kHigh) | zeroBytes(w ^ (kOnes * '\\'))) != 0) break;
    // The number of quotes: one bit per byte, summed into the top byte.
    flip ^= ((zeroBytes(w ^ (kOnes * '"')) >> 7) * kOnes >> 56) & 1;
    pos += 8;
  }
  for (; pos < s.size(); ++pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80 || c == '\\') break;
    flip ^= c == '"';
  }
  in_string ^= flip;
  return pos;
}

}  // namespace

// The JSON reader refuses two things inside strings that a store may hold and
// that read as U+FFFD: bytes that are not valid UTF-8, and a surrogate escape
// without its partner. This pass replaces both and leaves everything else,
// errors included, to the reader. It returns nothing when the text needs no
// change, which is the usual case, so that the text is not copied.
std::optional<std::string> mendJsonStrings(std::string_view in) {
  std::string out;
  size_t copied = 0;
  bool changed = false;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!changed) out.reserve(in.size() + 16);
    changed = true;
    out.append(in, copied, from - copied);
    out.append(with);
    copied = to;
  };

  // Only a backslash or a byte of 0x80 and up inside a string can need a
  // change; everything between them is skipped in bulk.
  bool in_string = false;
  size_t i = 0;
  while ((i = skipPlain(in, i, in_string)) < in.size()) {
    if (!in_string) {
      ++i;  // outside strings only quotes matter
      continue;
    }
    if (in[i] == '\\') {
      int unit = escapeUnit(in, i);
      if (unit < 0) {
        i += 2;  // another escape, or a broken one the reader reports
      } else if (isHighSurrogate(unit) && isLowSurrogate(escapeUnit(in, i + 6))) {
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += 6;
      }
    } else {
      util::Rune r = util::DecodeRune(in, i);
      if (!r.valid) replace(i, i + 1, kReplacementUtf8);
      i += r.len;
    }
  }
  if (!changed) return std::nullopt;
  out.append(in, copied, in.size() - copied);
  return out;
}

}  // namespace portvane::config
