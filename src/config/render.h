// Rule validation and realm's TOML configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/error.h"

namespace portvane::config {

// "端口 %d 不合法，范围应为 1-65535" outside 1..65535.
util::Result<> ValidatePort(int64_t port);
// "远程地址不能为空" or "远程地址 %q 不合法".
util::Result<> ValidateRemoteHost(std::string_view host);
// Listen port, remote port, remote host, then "本地监听地址不能为空".
util::Result<> ValidateRule(const Rule& rule);

// realm's configuration for the enabled rules (normalising the rules in place).
util::Result<std::string> Render(Config& config);
// Render, then replace RenderPath atomically with 0644.
util::Result<> RenderToFile(Config& config);

}  // namespace portvane::config
