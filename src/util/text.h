// Text primitives: trimming, UTF-8 decoding, printability, the escaping loop
// shared by every text format the tool writes, the quoted form and text made
// safe for a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A control character: C0 (U+0000..U+001F), DEL or C1 (U+0080..U+009F),
// what a terminal acts on instead of showing.
bool IsControl(char32_t cp);

// Escaping, one loop for every format: the quoted form below, realm's TOML
// strings, the systemd unit's words, the store's JSON and terminal display.
// `text` is read rune by rune; what `policy.Keeps(rune)` accepts is copied
// unchanged (in runs, so plain text costs one append), and every other rune
// and every invalid byte (a Rune with valid false, decoded as by DecodeRune)
// goes to `policy.Escape(out, rune, byte)`, `byte` being its first byte. The
// formats differ only in their policies, which say why they are what they
// are where they are defined.
template <class Policy>
void AppendEscaped(std::string& out, std::string_view text, const Policy& policy) {
  size_t copied = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const Rune r = byte < 0x80 ? Rune{byte, 1, true} : DecodeRune(text, pos);
    if (!policy.Keeps(r)) {
      out.append(text, copied, pos - copied);
      policy.Escape(out, r, byte);
      copied = pos + r.len;
    }
    pos += r.len;
  }
  out.append(text, copied, text.size() - copied);
}

// The escapes the policies are made of. Every hexadecimal escape of the tool
// is written by AppendHexEscape, in lower case.
//
// `prefix`, then `value` in `digits` hexadecimal digits: "\\x" 2 for a byte,
// "\\u" 4 for a UTF-16 unit.
void AppendHexEscape(std::string& out, std::string_view prefix, uint32_t value, int digits);
// \uNNNN up to U+FFFF, \UNNNNNNNN above.
void AppendUnicodeEscape(std::string& out, char32_t cp);
// C's one-letter escape of `cp` (\" \\ \a \b \f \n \r \t \v) when its letter
// is among `letters` (for example "\"\\btnfr"); false, writing nothing,
// otherwise.
bool AppendLetterEscape(std::string& out, char32_t cp, std::string_view letters);

// The double-quoted, backslash-escaped form used by every %q in a message:
// \" and \\, \a \b \f \n \r \t \v, other C0 controls and U+007F as \xNN,
// other non-printables as \uNNNN or \UNNNNNNNN, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// How much of a text ForTerminal escapes.
enum class TerminalEscape {
  // Control characters only (C0, DEL and C1 U+0080..U+009F): for the
  // tool's own stored fields, which hold what the operator typed.
  kControls,
  // Every character that is not printable or a space separator: for lines
  // taken from other programs' output.
  kNonPrintable,
};
// `text` made safe to print on a terminal, without quotes around it:
// escapes in the quoted form's style (\n, \x1b, \u0085, \u202e ...), invalid
// bytes always as \xNN, everything else byte for byte.
std::string ForTerminal(std::string_view text, TerminalEscape escape);

// Unicode lower case of every character (invalid bytes kept as they are).
std::string ToLower(std::string_view s);

// Keys compared without regard to letter case (Unicode simple folding).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace portvane::util
