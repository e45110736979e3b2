// ufw hints: the commands an operator would run to open the enabled ports.
#include <fmt/format.h>

#include <string>

#include "config/store.h"
#include "installer/install.h"
#include "util/io.h"
#include "util/text.h"

namespace portvane::installer {

void DetectFirewallHints(util::Runner& runner, const config::Config& config, util::Writer& out) {
  // ufw belongs to the host; we rely only on its exit status and on the
  // "status: active" text, in any letter case. Every failure stays silent:
  // the hints are advice, never a reason for install to fail.
  if (!runner.Exists("ufw")) return;
  const util::RunResult status = runner.Run("ufw", {"status"});
  if (!status.ok()) return;
  if (util::ToLower(util::Trim(status.out)).find("status: active") == std::string::npos) return;

  std::string text = "\n检测到 ufw 已启用。如果外部无法连接，请放行对应端口，例如：\n";
  // Both protocols for every enabled rule, whatever its flags, and no
  // de-duplication: the operator sees one pair per rule.
  for (const auto& rule : config::RulesOf(config)) {
    if (!rule.enabled) continue;
    text += fmt::format("ufw allow {}/tcp\nufw allow {}/udp\n", rule.listen_port, rule.listen_port);
  }
  util::WriteIgnore(out, text);
}

}  // namespace portvane::installer
