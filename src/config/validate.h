// Checks of ports, hosts, log levels and whole rules before they reach realm.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/store.h"
#include "util/error.h"

namespace portvane::config {

// "端口 %d 不合法，范围应为 1-65535" outside 1..65535.
util::Result<> ValidatePort(int64_t port);
// "远程地址不能为空" or "远程地址 %q 不合法".
util::Result<> ValidateRemoteHost(std::string_view host);
// A listen host realm can bind: after trimming and unbracketing as the
// rendering does, an IPv4 or IPv6 literal (an IPv6 zone allowed) or a
// syntactically valid host name (RFC 1123 labels, not all-numeric at the
// end); nothing is resolved. "本地监听地址不能为空" or "本地监听地址 %q 不合法".
util::Result<> ValidateListenHost(std::string_view host);
// ValidateListenHost, then the system resolver's verdict on the host with
// `port`, as realm resolves its listen address when it starts:
// "本地监听地址 %q 无法解析：%s".
util::Result<> ValidateListenAddress(std::string_view host, int64_t port);
// Listen port, remote port, remote host, then the listen host.
util::Result<> ValidateRule(const Rule& rule);
// One of realm's six levels, written exactly so; realm refuses any other
// and stops every rule. "日志级别 %q 不合法，应为 off、error、warn、info、debug 或 trace".
util::Result<> ValidateLogLevel(std::string_view level);
// "<subject> %q 含有控制字符" when `value` holds a C0 or C1 control
// character or DEL: such a field would reach operators' terminals raw.
util::Result<> ValidateNoControls(std::string_view subject, std::string_view value);

}  // namespace portvane::config
