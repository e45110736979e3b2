// The list command and the rule table.
#include <fmt/format.h>

#include <iterator>
#include <string>

#include "cli/list.h"

#include "cli/options.h"
#include "cli/rule_steps.h"
#include "cli/table.h"

namespace portvane::cli {

namespace {

// The table goes out in pieces of about this size, so that a large store's
// table is never held whole.
constexpr size_t kChunkSize = 64 * 1024;

constexpr std::string_view kHeader = "ID\t本地监听\t远程目标\t协议\t状态\n";

// The tab-separated line of one rule, built in `line` (reused from rule to
// rule). Hosts are joined to ports with a bare colon, IPv6 included: this is
// a listing for the eye, not an address to parse. The protocol column is
// fixed because realm's configuration always enables both.
std::string_view ruleLine(const config::Rule& rule, std::string& line) {
  line.clear();
  fmt::format_to(std::back_inserter(line), "{}\t{}:{}\t{}:{}\tTCP/UDP\t{}\n", shownField(rule.id),
                 shownField(rule.listen_host), rule.listen_port, shownField(rule.remote_host),
                 rule.remote_port, rule.enabled ? "enabled" : "disabled");
  return line;
}

}  // namespace

util::Result<> cmdList(const util::Context& ctx, Words args, util::Writer& out) {
  OptionSet options;
  options.Bool("json", false);
  if (!options.Parse(args)) return util::Fail("用法：portvane list [--json]");
  auto config = loadStore(ctx);
  if (!config) return util::Fail(config.error());
  return printRules(options.GetBool("json"), out, *config);
}

util::Result<> printRules(bool as_json, util::Writer& out, const config::Config& config) {
  if (as_json) return config::WriteRulesJson(config.rules, out);
  auto rules = config::RulesOf(config);
  if (rules.empty()) {
    util::WriteIgnore(out, "暂无转发规则。\n");
    return {};
  }
  // Every line is measured before the first is written (a wide cell in the
  // last row widens the header too); the lines are formatted again for
  // writing rather than kept.
  ColumnAligner aligner;
  std::string line;
  aligner.Measure(kHeader);
  for (const auto& rule : rules) aligner.Measure(ruleLine(rule, line));

  std::string text;
  text.reserve(kChunkSize + 1024);
  aligner.Append(kHeader, text);
  for (const auto& rule : rules) {
    aligner.Append(ruleLine(rule, line), text);
    if (text.size() >= kChunkSize) {
      if (auto written = out.Write(text); !written) return written;
      text.clear();
    }
  }
  return out.Write(text);
}

}  // namespace portvane::cli
