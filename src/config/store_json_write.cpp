// Serialisation of the store in its fixed JSON layout, in one pass into one
// string (the rule list also in pieces written out as they fill): the layout
// and escaping are a file format that scripts and older stores rely on, so
// they are written by hand rather than by a library.
#include <charconv>
#include <string>
#include <string_view>

#include "config/store_internal.h"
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

// `indent` is the indentation of the line that holds the opening bracket; the
// closing bracket stands at the same indentation. After each rule,
// after_rule(out) may take the text so far away; when it returns false, the
// rest is left out.
template <class AfterRule>
void appendRules(std::string& out, const std::optional<std::vector<Rule>>& rules,
                 std::string_view indent, AfterRule after_rule) {
  if (!rules) {
    out += "null";
    return;
  }
  if (rules->empty()) {
    out += "[]";
    return;
  }
  const std::string brace = std::string(indent) + "  ";
  const std::string member = brace + "  ";
  out += "[\n";
  for (size_t i = 0; i < rules->size(); ++i) {
    const Rule& r = (*rules)[i];
    out.append(brace).append("{\n");
    out.append(member).append("\"id\": ");
    appendString(out, r.id);
    out.append(",\n").append(member).append("\"listen_host\": ");
    appendString(out, r.listen_host);
    out.append(",\n").append(member).append("\"listen_port\": ");
    appendInt(out, r.listen_port);
    out.append(",\n").append(member).append("\"remote_host\": ");
    appendString(out, r.remote_host);
    out.append(",\n").append(member).append("\"remote_port\": ");
    appendInt(out, r.remote_port);
    out.append(",\n").append(member).append("\"tcp\": ");
    appendBool(out, r.tcp);
    out.append(",\n").append(member).append("\"udp\": ");
    appendBool(out, r.udp);
    out.append(",\n").append(member).append("\"enabled\": ");
    appendBool(out, r.enabled);
    out.append("\n").append(brace).append(i + 1 < rules->size() ? "},\n" : "}\n");
    if (!after_rule(out)) return;
  }
  out.append(indent).append("]");
}

// A generous guess of one rule's size, so that large stores are written
// without repeated reallocation.
constexpr size_t kRuleSizeGuess = 256;

// The text built in one piece.
constexpr auto kKeepAll = [](std::string&) { return true; };

// WriteRulesJson's pieces.
constexpr size_t kChunkSize = 64 * 1024;

}  // namespace

std::string encodeStore(const Config& config) {
  std::string out;
  out.reserve(256 + (config.rules ? config.rules->size() * kRuleSizeGuess : 0));
  out += "{\n  \"version\": ";
  appendInt(out, config.version);
  out += ",\n  \"defaults\": {\n    \"listen_host\": ";
  appendString(out, config.defaults.listen_host);
  out += ",\n    \"tcp\": ";
  appendBool(out, config.defaults.tcp);
  out += ",\n    \"udp\": ";
  appendBool(out, config.defaults.udp);
  out += ",\n    \"log_level\": ";
  appendString(out, config.defaults.log_level);
  out += "\n  },\n  \"rules\": ";
  appendRules(out, config.rules, "  ", kKeepAll);
  out += "\n}";
  return out;
}

std::string RulesJson(const std::optional<std::vector<Rule>>& rules) {
  std::string out;
  out.reserve(16 + (rules ? rules->size() * kRuleSizeGuess : 0));
  appendRules(out, rules, "", kKeepAll);
  return out;
}

util::Result<> WriteRulesJson(const std::optional<std::vector<Rule>>& rules, util::Writer& out) {
  std::string text;
  text.reserve(kChunkSize + kRuleSizeGuess);
  util::Result<> written;
  appendRules(text, rules, "", [&](std::string& so_far) {
    if (so_far.size() < kChunkSize) return true;
    written = out.Write(so_far);
    so_far.clear();
    return written.has_value();
  });
  if (!written) return written;
  text += '\n';
  return out.Write(text);
}

}  // namespace portvane::config
