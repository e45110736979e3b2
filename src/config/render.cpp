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

// realm reads its configuration with a TOML parser, and a value it cannot
// parse stops the relay at the next restart. TOML's basic strings know fewer
// escapes than the message quoting (no \a, \v or \xNN), so controls without
// a letter are written as \u00XX; a TOML file is UTF-8 throughout, so an
// invalid byte cannot be kept or escaped as a byte and is written as U+FFFD.
// Non-printable characters are escaped as in messages, so that the file shows
// what realm will see.
struct TomlPolicy {
  bool Keeps(util::Rune r) const {
    return r.valid && r.cp != U'"' && r.cp != U'\\' && util::IsPrintable(r.cp);
  }
  void Escape(std::string& out, util::Rune r, unsigned char) const {
    if (!r.valid) {
      out += "\xEF\xBF\xBD";
    } else if (!util::AppendLetterEscape(out, r.cp, "\"\\btnfr")) {
      util::AppendUnicodeEscape(out, r.cp);
    }
  }
};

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

std::string tomlString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  util::AppendEscaped(out, text, TomlPolicy{});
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
