// Reading the store file: the checks on the file as a whole that the JSON
// reader does not make (an empty file, a byte-order mark, a NUL byte after
// the document), the repair of bad UTF-8 in strings, and a second reading
// for numbers beyond the range of a double. The JSON reader converts every
// number it reads, even one under a key the store ignores, and stops with
// "number overflow" at one such as 1e400 or an integer of 400 digits, though
// it is valid JSON. Only after a first reading has stopped so is the text
// read again with those numbers masked, so that the usual reading never pays
// for it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/store_internal.h"

namespace portvane::config {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view s, size_t pos) {
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos;
}

// The length of the JSON number at the start of `s`, scanned as the JSON
// reader's lexer scans it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
// the longest that fits. 0 when the text there is no number or a broken one,
// which the reader reports itself.
size_t numberLength(std::string_view s) {
  size_t pos = s.starts_with('-') ? 1 : 0;
  if (pos >= s.size() || !isDigit(s[pos])) return 0;
  pos = s[pos] == '0' ? pos + 1 : skipDigits(s, pos);
  if (pos < s.size() && s[pos] == '.') {
    if (pos + 1 >= s.size() || !isDigit(s[pos + 1])) return 0;
    pos = skipDigits(s, pos + 1);
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= s.size() || !isDigit(s[pos])) return 0;
    pos = skipDigits(s, pos);
  }
  return pos;
}

// True for a number the reader holds as a double: one with a fraction or an
// exponent, and an integer beyond 64 bits (signed when negative).
bool readAsDouble(std::string_view number) {
  if (number.find_first_of(".eE") != std::string_view::npos) return true;
  const char* end = number.data() + number.size();
  if (number.starts_with('-')) {
    int64_t value;
    return std::from_chars(number.data(), end, value).ec != std::errc();
  }
  uint64_t value;
  return std::from_chars(number.data(), end, value).ec != std::errc();
}

// The characters after which a value, and so a number, can start.
bool startsValue(char before) {
  switch (before) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '[':
    case '{':
    case ',':
    case ':':
      return true;
    default:
      return false;
  }
}

// The reader's form of a stretch of input in its messages: bytes up to 0x1F
// as <U+00XX>, the rest as they are.
std::string readerForm(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x1F) {
      out += fmt::format("<U+{:04X}>", u);
    } else {
      out += c;
    }
  }
  return out;
}

// The JSON text with every number that the reader holds as a double
// replaced by a finite marker, and those numbers as written, in order.
struct MarkedNumbers {
  std::string text;
  std::vector<std::string_view> written;  // pieces of the text given
};

// Every number the reader would hold as a double is replaced, not only the
// ones that overflow: then each double the second reading meets is a marker,
// and the n-th stands for the n-th number written, with no marker text that
// a store could hold by chance. A marker ("0.0", "0.00" ...) is as long as
// the number it stands for, so that positions in the reader's messages stay
// true.
MarkedNumbers markDoubles(std::string_view json) {
  MarkedNumbers marked{std::string(json), {}};
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      // Strings are skipped whole; a backslash escapes the byte after it.
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if ((c == '-' || isDigit(c)) && (i == 0 || startsValue(json[i - 1]))) {
      const size_t length = numberLength(json.substr(i));
      if (length == 0) {
        ++i;
        continue;
      }
      const std::string_view number = json.substr(i, length);
      // Every double written has three characters at least ("0.5", "1e9").
      if (length >= 3 && readAsDouble(number)) {
        marked.text.replace(i, length, length, '0');
        marked.text[i + 1] = '.';
        marked.written.push_back(number);
      }
      i += length;
      continue;
    }
    ++i;
  }
  return marked;
}

// The reader's `message` about `marked`, where it stopped at `position` (one
// past the end at the end of input) after reading `last_read` (in its own
// form): a marker in that stretch is put back as the number written, so that
// the message shows the file as it is.
std::string unmarkReaderError(std::string message, std::string_view json, std::string_view marked,
                              size_t position, std::string_view last_read) {
  const size_t end = std::min(position, marked.size());
  size_t start = end;
  size_t width = 0;  // of marked[start, end) in the reader's form
  while (start > 0 && width < last_read.size()) {
    --start;
    width += static_cast<unsigned char>(marked[start]) <= 0x1F ? 8 : 1;
  }
  const std::string_view quoted = marked.substr(start, end - start);
  const std::string_view written = json.substr(start, end - start);
  if (width != last_read.size() || quoted == written) return message;
  const std::string from = fmt::format("last read: '{}'", last_read);
  const size_t at = message.find(from);
  if (at != std::string::npos) {
    message.replace(at, from.size(), fmt::format("last read: '{}'", readerForm(written)));
  }
  return message;
}

}  // namespace

util::Result<Config> parseStore(std::string_view bytes) {
  if (bytes.empty()) return util::Fail("文件为空");
  // The reader would skip a byte-order mark silently; the store never has one
  // and a file that does was not written as plain JSON.
  if (bytes.starts_with(kBom)) return util::Fail("文件以字节顺序标记（BOM）开头，不是纯 JSON");

  std::optional<std::string> mended = mendJsonStrings(bytes);
  std::string_view text = mended ? std::string_view(*mended) : bytes;

  // Every rule is an object, so the braces bound the count; the cap keeps a
  // file of braces inside strings from reserving more than it could hold.
  const size_t rule_capacity =
      std::min(static_cast<size_t>(std::count(text.begin(), text.end(), '{')), text.size() / 128);
  JsonReading reading = readStoreJson(text, rule_capacity);
  if (reading.overflowed) {
    // Each number is judged as written where the second reading meets it:
    // ignored, or refused by the field it is given to.
    const MarkedNumbers marked = markDoubles(text);
    reading = readStoreJson(marked.text, rule_capacity, marked.written);
    if (reading.stopped_at) {
      reading.error = unmarkReaderError(std::move(reading.error), text, marked.text,
                                        *reading.stopped_at, reading.stopped_after);
    }
  }
  if (!reading.config) return util::Fail(reading.error);
  // The JSON reader takes a NUL byte for the end of its input, so whatever
  // follows one would pass unread. Inside a document, strings included, a
  // NUL fails the reading; after a whole one it is extra content.
  if (size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    return util::Fail(fmt::format("JSON 文档之后有多余的内容：第 {} 字节是空字节（NUL）", nul + 1));
  }
  return std::move(*reading.config);
}

}  // namespace portvane::config
