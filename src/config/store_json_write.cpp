// Serialisation of the store in its fixed JSON layout, in one pass into one
// string (the rule list also in pieces written out as they fill): the layout
// and escaping are a file format that scripts and older stores rely on, so
// they are written by hand rather than by a library. The members and their
// order come from the store's field tables (store_schema.h).
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/store_internal.h"
#include "config/store_schema.h"
#include "util/text.h"

namespace portvane::config {

namespace {

// The store's strings in the escaping that older stores and the scripts
// reading them know: every valid character raw apart from the quote, the
// backslash and the C0 controls (which JSON requires escaped),
// <, > and & (escaped so that the file can be embedded in HTML unchanged) and
// U+2028 and U+2029 (line ends in JavaScript, though JSON allows them raw).
// DEL stays raw. A JSON file is UTF-8 throughout, so an invalid byte is
// written as "\ufffd".
struct JsonPolicy {
  bool Keeps(util::Rune r) const {
    if (r.cp < 0x80) {
      return r.cp >= 0x20 && r.cp != U'"' && r.cp != U'\\' && r.cp != U'<' && r.cp != U'>' &&
             r.cp != U'&';
    }
    return r.valid && r.cp != 0x2028 && r.cp != 0x2029;
  }
  void Escape(std::string& out, util::Rune r, unsigned char) const {
    // An invalid byte arrives as U+FFFD, and is escaped as such.
    if (!util::AppendLetterEscape(out, r.cp, "\"\\bfnrt")) util::AppendUnicodeEscape(out, r.cp);
  }
};

void appendString(std::string& out, std::string_view s) {
  out += '"';
  util::AppendEscaped(out, s, JsonPolicy{});
  out += '"';
}

void appendInt(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The indentation of a line `depth` levels deep, two spaces a level.
std::string_view indent(size_t depth) {
  static constexpr std::string_view kSpaces = "                ";
  return kSpaces.substr(0, 2 * depth);
}

// An object with one member per field of the record's table, in table order.
// `depth` is the level of the line that holds the opening brace; the closing
// brace stands at the same level.
template <class R>
void appendRecord(std::string& out, const R& record, size_t depth);

// The rule list at `depth`, the level of the line that holds the opening
// bracket. After each rule, after_rule(out) may take the text so far away;
// when it returns false, the rest is left out.
template <class AfterRule>
void appendRules(std::string& out, const std::optional<std::vector<Rule>>& rules, size_t depth,
                 AfterRule after_rule) {
  if (!rules) {
    out += "null";
    return;
  }
  if (rules->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < rules->size(); ++i) {
    out.append(indent(depth + 1));
    appendRecord(out, (*rules)[i], depth + 1);
    out += i + 1 < rules->size() ? ",\n" : "\n";
    if (!after_rule(out)) return;
  }
  out.append(indent(depth)).append("]");
}

// The text built in one piece.
constexpr auto kKeepAll = [](std::string&) { return true; };

// One member's value, by the member's type.
void appendValue(std::string& out, const std::string& value, size_t) { appendString(out, value); }
void appendValue(std::string& out, int64_t value, size_t) { appendInt(out, value); }
void appendValue(std::string& out, bool value, size_t) { appendBool(out, value); }
void appendValue(std::string& out, const Defaults& value, size_t depth) {
  appendRecord(out, value, depth);
}
void appendValue(std::string& out, const std::optional<std::vector<Rule>>& value, size_t depth) {
  appendRules(out, value, depth, kKeepAll);
}

template <class R>
void appendRecord(std::string& out, const R& record, size_t depth) {
  const auto fields = FieldsOf(record);
  out += "{\n";
  for (size_t i = 0; i < fields.size(); ++i) {
    out.append(indent(depth + 1)).append("\"").append(fields[i].key).append("\": ");
    std::visit([&](auto member) { appendValue(out, record.*member, depth + 1); }, fields[i].member);
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  out.append(indent(depth)).append("}");
}

// A generous guess of one rule's size, so that large stores are written
// without repeated reallocation.
constexpr size_t kRuleSizeGuess = 256;

// WriteRulesJson's pieces.
constexpr size_t kChunkSize = 64 * 1024;

// DEL and the C1 controls, which the store keeps raw, as \u escapes: list
// --json goes to terminals as often as to scripts, and a JSON reader decodes
// the escape to the same value. The C0 controls are escaped in strings
// already, and the line feeds of the layout stay. A piece always ends after
// a whole rule, so no character is split between two pieces.
struct TerminalJsonPolicy {
  bool Keeps(util::Rune r) const { return !r.valid || r.cp < 0x7F || !util::IsControl(r.cp); }
  void Escape(std::string& out, util::Rune r, unsigned char) const {
    util::AppendHexEscape(out, "\\u", r.cp, 4);
  }
};

std::string& escapeTerminalControls(std::string& piece) {
  std::string out;
  out.reserve(piece.size());
  util::AppendEscaped(out, piece, TerminalJsonPolicy{});
  piece.swap(out);
  return piece;
}

}  // namespace

std::string encodeStore(const Config& config) {
  std::string out;
  out.reserve(256 + (config.rules ? config.rules->size() * kRuleSizeGuess : 0));
  appendRecord(out, config, 0);
  return out;
}

std::string RulesJson(const std::optional<std::vector<Rule>>& rules) {
  std::string out;
  out.reserve(16 + (rules ? rules->size() * kRuleSizeGuess : 0));
  appendRules(out, rules, 0, kKeepAll);
  return out;
}

util::Result<> WriteRulesJson(const std::optional<std::vector<Rule>>& rules, util::Writer& out) {
  std::string text;
  text.reserve(kChunkSize + kRuleSizeGuess);
  util::Result<> written;
  appendRules(text, rules, 0, [&](std::string& so_far) {
    if (so_far.size() < kChunkSize) return true;
    written = out.Write(escapeTerminalControls(so_far));
    so_far.clear();
    return written.has_value();
  });
  if (!written) return written;
  text += '\n';
  return out.Write(escapeTerminalControls(text));
}

}  // namespace portvane::config
