// Independent decoders that the fuzzers check the tool's text encoders
// against: strict UTF-8, TOML basic strings and the message quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::fuzz {

// The code points of `s`, or nothing when it is not strict UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF, no truncated sequence).
inline std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = cp << 6 | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

inline void EncodeUtf8(std::string& out, char32_t cp) {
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

namespace detail {

inline int HexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// `digits` hexadecimal digits at cps[pos...], or nothing.
inline std::optional<char32_t> HexAt(const std::vector<char32_t>& cps, size_t pos, size_t digits) {
  if (pos + digits > cps.size()) return std::nullopt;
  char32_t value = 0;
  for (size_t k = 0; k < digits; ++k) {
    int d = HexDigit(cps[pos + k]);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<char32_t>(d);
  }
  return value;
}

inline bool IsScalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace detail

// A whole TOML 1.0 basic string, quotes included, decoded to UTF-8; nothing
// when a TOML parser would refuse it: invalid UTF-8, a raw control character
// other than tab, a raw quote before the end, an unknown escape, or a
// \u/\U escape that is not a Unicode scalar value.
inline std::optional<std::string> DecodeTomlBasicString(std::string_view quoted) {
  auto cps = DecodeUtf8(quoted);
  if (!cps || cps->size() < 2 || cps->front() != '"' || cps->back() != '"') return std::nullopt;
  std::string out;
  const size_t end = cps->size() - 1;
  for (size_t i = 1; i < end; ++i) {
    char32_t c = (*cps)[i];
    if (c == '"') return std::nullopt;
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      EncodeUtf8(out, c);
      continue;
    }
    if (++i >= end) return std::nullopt;
    switch ((*cps)[i]) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
      case 'U': {
        const size_t digits = (*cps)[i] == 'u' ? 4 : 8;
        if (i + 1 + digits > end) return std::nullopt;
        auto value = detail::HexAt(*cps, i + 1, digits);
        if (!value || !detail::IsScalar(*value)) return std::nullopt;
        EncodeUtf8(out, *value);
        i += digits;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The inverse of the message quoting: the bytes between the double quotes
// with \" \\ \a \b \f \n \r \t \v, \xNN (one raw byte), \uNNNN and
// \UNNNNNNNN (a code point in UTF-8) undone. Nothing on any other form.
inline std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    auto hex = [&](size_t digits) -> std::optional<char32_t> {
      if (i + 1 + digits > body.size()) return std::nullopt;
      char32_t value = 0;
      for (size_t k = 0; k < digits; ++k) {
        int d = detail::HexDigit(static_cast<unsigned char>(body[i + 1 + k]));
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<char32_t>(d);
      }
      i += digits;
      return value;
    };
    switch (body[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(body[i] == 'u' ? 4 : 8);
        if (!v || !detail::IsScalar(*v)) return std::nullopt;
        EncodeUtf8(out, *v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace portvane::fuzz
