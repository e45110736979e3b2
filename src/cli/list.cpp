// The list command and the shared steps that load and print the store.
#include <fmt/format.h>

#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/table.h"

namespace portvane::cli {

util::Result<> cmdList(Words args, util::Writer& out) {
  OptionSet options;
  options.Bool("json", false);
  if (!options.Parse(args)) return util::Fail("用法：portvane list [--json]");
  auto config = loadStore();
  if (!config) return util::Fail(config.error());
  return printRules(options.GetBool("json"), out, *config);
}

util::Result<config::Config> loadStore() {
  if (auto ensured = config::EnsureStore(); !ensured) return util::Fail(ensured.error());
  return config::Load();
}

util::Result<> printRules(bool as_json, util::Writer& out, const config::Config& config) {
  if (as_json) return out.Write(config::RulesJson(config.rules) + "\n");
  auto rules = config::RulesOf(config);
  if (rules.empty()) {
    util::WriteIgnore(out, "暂无转发规则。\n");
    return {};
  }
  // Hosts are joined to ports with a bare colon, IPv6 included: this is a
  // listing for the eye, not an address to parse. The protocol column is
  // fixed because realm's configuration always enables both.
  std::string text = "ID\t本地监听\t远程目标\t协议\t状态\n";
  for (const auto& rule : rules) {
    text +=
        fmt::format("{}\t{}:{}\t{}:{}\tTCP/UDP\t{}\n", rule.id, rule.listen_host, rule.listen_port,
                    rule.remote_host, rule.remote_port, rule.enabled ? "enabled" : "disabled");
  }
  return out.Write(AlignColumns(text));
}

}  // namespace portvane::cli
