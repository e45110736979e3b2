// Checks of ports, hosts, log levels and whole rules before they reach realm.
#include "config/validate.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "config/render_internal.h"
#include "util/net.h"
#include "util/text.h"

namespace portvane::config {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An address inet_pton reads, IPv6 optionally with a zone ("fe80::1%eth0"),
// which the system resolver accepts when the interface exists.
bool isIpLiteral(std::string_view host) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, std::string(host).c_str(), addr) == 1) return true;
  std::string_view zone;
  if (size_t percent = host.find('%'); percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!isAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
  }
  return inet_pton(AF_INET6, std::string(host).c_str(), addr) == 1;
}

// RFC 1123 host name: dot-separated labels of 1 to 63 letters, digits and
// hyphens, no hyphen at either end of a label, at most 253 characters (a
// final dot allowed). A last label of digits only is no name but a mistyped
// address ("0.0.0.0.0", "127.1"), which realm could not bind as meant.
bool isHostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool all_digits = false;
  for (size_t start = 0; start <= host.size();) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    all_digits = true;
    for (char c : label) {
      if (!isAsciiAlnum(c) && c != '-') return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    start = dot + 1;
  }
  return !all_digits;
}

}  // namespace

util::Result<> ValidatePort(int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return util::Fail(fmt::format("端口 {} 不合法，范围应为 1-65535", port));
}

util::Result<> ValidateRemoteHost(std::string_view host) {
  std::string_view trimmed = util::TrimView(host);
  if (trimmed.empty()) return util::Fail("远程地址不能为空");
  // Only what would break realm's "host:port" text or a URL-like entry is
  // refused; names and addresses are not judged further.
  if (trimmed.find_first_of(" \t\r\n/") != std::string_view::npos) {
    return util::Fail(fmt::format("远程地址 {} 不合法", util::Quote(trimmed)));
  }
  return {};
}

util::Result<> ValidateListenHost(std::string_view host) {
  std::string_view trimmed = util::TrimView(host);
  if (trimmed.empty()) return util::Fail("本地监听地址不能为空");
  // realm binds what the endpoint line says, and a listen address it cannot
  // read stops every rule, so the host is judged in the form it is written.
  std::string_view bare = unbracketHost(trimmed);
  if (isIpLiteral(bare) || isHostName(bare)) return {};
  return util::Fail(fmt::format("本地监听地址 {} 不合法", util::Quote(trimmed)));
}

util::Result<> ValidateListenAddress(std::string_view host, int64_t port) {
  if (auto valid = ValidateListenHost(host); !valid) return valid;
  std::string_view trimmed = util::TrimView(host);
  if (auto resolved = util::ResolveHostPort(unbracketHost(trimmed), port); !resolved) {
    return util::Fail(
        fmt::format("本地监听地址 {} 无法解析：{}", util::Quote(trimmed), resolved.error().text()));
  }
  return {};
}

util::Result<> ValidateRule(const Rule& rule) {
  if (auto ok = ValidatePort(rule.listen_port); !ok) return ok;
  if (auto ok = ValidatePort(rule.remote_port); !ok) return ok;
  if (auto ok = ValidateRemoteHost(rule.remote_host); !ok) return ok;
  return ValidateListenHost(rule.listen_host);
}

util::Result<> ValidateLogLevel(std::string_view level) {
  static constexpr std::array<std::string_view, 6> kLevels = {"off",  "error", "warn",
                                                              "info", "debug", "trace"};
  for (std::string_view known : kLevels) {
    if (level == known) return {};
  }
  return util::Fail(fmt::format("日志级别 {} 不合法，应为 off、error、warn、info、debug 或 trace",
                                util::Quote(level)));
}

util::Result<> ValidateNoControls(std::string_view subject, std::string_view value) {
  for (size_t pos = 0; pos < value.size();) {
    util::Rune r = util::DecodeRune(value, pos);
    if (r.valid && util::IsControl(r.cp)) {
      return util::Fail(fmt::format("{} {} 含有控制字符", subject, util::Quote(value)));
    }
    pos += r.len;
  }
  return {};
}

}  // namespace portvane::config
