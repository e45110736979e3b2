// The systemd unit of realm and the service operations through systemctl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/paths.h"
#include "util/runner.h"

namespace portvane::realm {

// "未找到 systemctl，请在 systemd 系统上运行" or "未检测到正在运行的 systemd".
util::Result<> CheckLinuxSystemd(const util::Paths& paths, util::Runner& runner);

// The unit file text for the paths' realm executable and configuration.
std::string ServiceContent(const util::Paths& paths);
// Replaces the unit file atomically with ServiceContent and mode 0644 (a
// symbolic link there is replaced, never followed). Its directory is not
// created: systemd's unit directory exists on every systemd host.
util::Result<> WriteService(const util::Paths& paths);

// systemctl daemon-reload / enable --now realm / restart realm / stop realm /
// disable realm; the runner's "%s %s 失败：%s" error.
util::Result<> DaemonReload(util::Runner& runner);
util::Result<> EnableNow(util::Runner& runner);
util::Result<> Restart(util::Runner& runner);
util::Result<> Stop(util::Runner& runner);
util::Result<> Disable(util::Runner& runner);

// The five (or eight, with journal lines) status lines of `status`.
std::vector<std::string> StatusLines(const util::Paths& paths, util::Runner& runner,
                                     int64_t rule_count);

}  // namespace portvane::realm
