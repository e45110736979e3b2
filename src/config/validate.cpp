// Checks of ports, remote hosts and whole rules before they reach realm.
#include <fmt/format.h>

#include "config/render.h"
#include "util/text.h"

namespace portvane::config {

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

util::Result<> ValidateRule(const Rule& rule) {
  if (auto ok = ValidatePort(rule.listen_port); !ok) return ok;
  if (auto ok = ValidatePort(rule.remote_port); !ok) return ok;
  if (auto ok = ValidateRemoteHost(rule.remote_host); !ok) return ok;
  if (util::TrimView(rule.listen_host).empty()) return util::Fail("本地监听地址不能为空");
  return {};
}

}  // namespace portvane::config
