// realm's TOML configuration, derived whole from the store.
#include "config/render.h"

#include <string>

#include "config/render_internal.h"
#include "config/store_internal.h"
#include "config/validate.h"
#include "util/file.h"
#include "util/text.h"

namespace portvane::config {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string_view unbracketHost(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.find(']') != std::string_view::npos) {
    host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  }
  return host;
}

std::string hostPort(std::string_view host, int64_t port) {
  std::string_view h = unbracketHost(util::TrimView(host));
  std::string out;
  if (h.find(':') != std::string_view::npos) {
    out.append("[").append(h).append("]:");
  } else {
    out.append(h).append(":");
  }
  out += std::to_string(port);
  return out;
}

// TOML's escapes differ from the message quoting (no \a, \v or \xNN), so the
// text is escaped for TOML itself: a value realm cannot parse would stop the
// relay at its next restart.
std::string tomlString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    util::Rune r = util::DecodeRune(text, i);
    if (!r.valid) {
      out += "\xEF\xBF\xBD";  // TOML files are UTF-8 throughout
      i += r.len;
      continue;
    }
    switch (r.cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (r.cp < 0x20 || r.cp == 0x7F) {
          out += "\\u";
          appendHex(out, r.cp, 4);
        } else if (util::IsPrintable(r.cp)) {
          out.append(text, i, r.len);
        } else if (r.cp <= 0xFFFF) {
          out += "\\u";
          appendHex(out, r.cp, 4);
        } else {
          out += "\\U";
          appendHex(out, r.cp, 8);
        }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

util::Result<std::string> Render(Config& config) {
  normalize(config);
  // realm refuses any other level at start and then forwards nothing; a
  // hand-edited store is stopped here instead.
  if (auto valid = ValidateLogLevel(config.defaults.log_level); !valid) {
    return util::Fail(valid.error());
  }
  std::string out = "[log]\nlevel = " + tomlString(config.defaults.log_level) +
                    "\n\n[network]\nno_tcp = false\nuse_udp = true\n";
  for (const Rule& rule : RulesOf(config)) {
    // Disabled rules are kept in the store only; they are not judged here.
    if (!rule.enabled) continue;
    if (auto valid = ValidateRule(rule); !valid) return util::Fail(valid.error());
    out += "\n[[endpoints]]\nlisten = ";
    out += tomlString(hostPort(rule.listen_host, rule.listen_port));
    out += "\nremote = ";
    out += tomlString(hostPort(rule.remote_host, rule.remote_port));
    out += '\n';
  }
  return out;
}

util::Result<> RenderToFile(const std::string& path, Config& config) {
  auto text = Render(config);
  if (!text) return util::Fail(text.error());
  return util::WriteFileAtomic(path, *text, 0644);
}

}  // namespace portvane::config
