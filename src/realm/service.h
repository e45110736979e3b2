// The systemd unit of realm and the service operations through systemctl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace portvane::realm {

// "未找到 systemctl，请在 systemd 系统上运行" or "未检测到正在运行的 systemd".
util::Result<> CheckLinuxSystemd();

// The unit file text for the current RealmBin and RenderPath.
std::string ServiceContent();
// Writes ServiceContent to ServicePath in place (created 0644 less umask).
util::Result<> WriteService();

// systemctl daemon-reload / enable --now realm / restart realm / stop realm /
// disable realm; the runner's error unchanged.
util::Result<> DaemonReload();
util::Result<> EnableNow();
util::Result<> Restart();
util::Result<> Stop();
util::Result<> Disable();

// The five (or eight, with journal lines) status lines of `status`.
std::vector<std::string> StatusLines(int64_t rule_count);

}  // namespace portvane::realm
