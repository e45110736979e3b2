// Text primitives: trimming, UTF-8 decoding, printability and the quoted form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portvane::util {

// One decoded UTF-8 sequence. An invalid byte decodes as U+FFFD with len 1
// and valid false; a position at or past the end gives len 0.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendUtf8(std::string& out, char32_t cp);

// The tool's white space: ASCII space, \t \n \v \f \r and U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t cp);
// Leading and trailing white space removed; inner white space kept.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);

// Printable: Unicode letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrintable(char32_t cp);

// The double-quoted, backslash-escaped form used by every %q in a message:
// \" and \\, \a \b \f \n \r \t \v, other C0 controls and U+007F as \xNN,
// other non-printables as \uNNNN or \UNNNNNNNN, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// Unicode lower case of every character (invalid bytes kept as they are).
std::string ToLower(std::string_view s);

// Keys compared without regard to letter case (Unicode simple folding).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace portvane::util
