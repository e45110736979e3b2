// Text primitives: strict UTF-8 decoding, white space, printability, the
// escapes, the quoted form and terminal display text.
#include "util/text.h"

#include <utf8proc.h>

namespace portvane::util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr const char* kHex = "0123456789abcdef";

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// The rune that ends at `end`, decoded with the same strictness as
// DecodeRune; a byte that is not the end of a valid sequence is invalid.
Rune decodeLastRune(std::string_view s, size_t end) {
  size_t start = end - 1;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  if (start + r.len != end) return {kReplacement, 1, false};
  return r;
}

// Unicode simple case folding reduced to one representative per class:
// upper-casing first joins forms such as the long s or the final sigma with
// their plain letter, lower-casing then picks the common form (and maps the
// Kelvin sign to k).
char32_t foldRune(char32_t cp) {
  auto upper = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(upper)));
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacement, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const Rune invalid{kReplacement, 1, false};
  // The allowed range of the second byte excludes overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isContinuation(p[1])) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !isContinuation(p[1], lo, hi) || !isContinuation(p[2])) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !isContinuation(p[1], lo, hi) || !isContinuation(p[2]) ||
        !isContinuation(p[3])) {
      return invalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4, true};
  }
  return invalid;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimView(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (!r.valid || !IsSpace(r.cp)) break;
    begin += r.len;
  }
  size_t end = s.size();
  while (end > begin) {
    Rune r = decodeLastRune(s, end);
    if (!r.valid || !IsSpace(r.cp)) break;
    end -= r.len;
  }
  return s.substr(begin, end - begin);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  if (cp > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void AppendHexEscape(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  // Built whole and appended once: the store's JSON has one of these for
  // every <, > and &.
  char buf[16];
  size_t n = prefix.copy(buf, sizeof buf - 8);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    buf[n++] = kHex[(value >> shift) & 0xF];
  }
  out.append(buf, n);
}

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  if (cp <= 0xFFFF) {
    AppendHexEscape(out, "\\u", cp, 4);
  } else {
    AppendHexEscape(out, "\\U", cp, 8);
  }
}

bool AppendLetterEscape(std::string& out, char32_t cp, std::string_view letters) {
  char letter = 0;
  switch (cp) {
    case U'"':
      letter = '"';
      break;
    case U'\\':
      letter = '\\';
      break;
    case U'\a':
      letter = 'a';
      break;
    case U'\b':
      letter = 'b';
      break;
    case U'\f':
      letter = 'f';
      break;
    case U'\n':
      letter = 'n';
      break;
    case U'\r':
      letter = 'r';
      break;
    case U'\t':
      letter = 't';
      break;
    case U'\v':
      letter = 'v';
      break;
    default:
      return false;
  }
  if (letters.find(letter) == std::string_view::npos) return false;
  out += '\\';
  out += letter;
  return true;
}

namespace {

// The escapes of the quoted form, shared with the terminal text: C's letters
// where C has one, \xNN for the other C0 controls, DEL and invalid bytes (the
// byte itself, so that the exact input can be told from the message), \u/\U
// for every other character.
void escapeAsQuoted(std::string& out, Rune r, unsigned char byte) {
  if (!r.valid) return AppendHexEscape(out, "\\x", byte, 2);
  if (AppendLetterEscape(out, r.cp, "\"\\abfnrtv")) return;
  if (r.cp < 0x20 || r.cp == 0x7F) return AppendHexEscape(out, "\\x", r.cp, 2);
  AppendUnicodeEscape(out, r.cp);
}

// A message names a text exactly, whatever it holds: only printable
// characters stand for themselves, and the quote and backslash that delimit
// and escape are escaped themselves.
struct QuotedPolicy {
  bool Keeps(Rune r) const { return r.valid && r.cp != U'"' && r.cp != U'\\' && IsPrintable(r.cp); }
  void Escape(std::string& out, Rune r, unsigned char byte) const { escapeAsQuoted(out, r, byte); }
};

bool isSpaceSeparator(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

// Display text is read, not parsed back, so quote and backslash stay as they
// are. Controls are what a terminal acts on (ESC and the C1 CSI start
// sequences, CR and BS overwrite what was printed), so they are escaped in
// both strengths. Invalid bytes are escaped in both as well: a terminal not
// set to UTF-8 reads a lone 0x9B as CSI, and a stray lead byte would join
// with the next output. The stronger one also escapes what can disguise a
// line without being a control (bidirectional overrides, zero-width and
// other format characters, line separators, unassigned and private-use
// code points), which a name chosen by another program may hold. Space
// separators (U+00A0, U+3000 ...) only move the cursor a cell or two like a
// space, and Chinese text uses U+3000, so both strengths keep them.
struct TerminalPolicy {
  TerminalEscape escape;
  bool Keeps(Rune r) const {
    if (!r.valid) return false;
    if (escape == TerminalEscape::kControls) return !IsControl(r.cp);
    return IsPrintable(r.cp) || isSpaceSeparator(r.cp);
  }
  void Escape(std::string& out, Rune r, unsigned char byte) const { escapeAsQuoted(out, r, byte); }
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, QuotedPolicy{});
  out += '"';
  return out;
}

std::string ForTerminal(std::string_view text, TerminalEscape escape) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, TerminalPolicy{escape});
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    Rune r = DecodeRune(s, pos);
    if (!r.valid) {
      out += s[pos];
      pos += 1;
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    pos += r.len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    if (!ra.valid || !rb.valid) {
      // Bytes that are not text match only themselves.
      if (ra.valid != rb.valid || a[i] != b[j]) return false;
    } else if (ra.cp != rb.cp && foldRune(ra.cp) != foldRune(rb.cp)) {
      return false;
    }
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

}  // namespace portvane::util
