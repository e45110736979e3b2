// The commands that change rules: add, del, edit, enable and disable.
#include "cli/rules.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cli/list.h"
#include "cli/options.h"
#include "cli/prompt.h"
#include "cli/rule_steps.h"
#include "config/store.h"
#include "config/validate.h"
#include "util/net.h"
#include "util/root.h"
#include "util/text.h"

namespace portvane::cli {
namespace {

constexpr std::string_view kAddUsage =
    "用法：portvane add [--force] [--listen-host 0.0.0.0] <本地端口> <远程地址> <远程端口>";

std::string ruleLine(const config::Rule& rule) {
  return fmt::format("{}:{} -> {}:{}", shownField(rule.listen_host), rule.listen_port,
                     shownField(rule.remote_host), rule.remote_port);
}

// The common start of del, enable and disable: root, exactly one port
// argument, the store loaded under the lock, and the first rule on that port.
struct Found {
  Locked locked;
  std::ptrdiff_t index = -1;
  int64_t port = 0;
  config::Config& config() { return locked.config; }
  config::Rule& rule() { return (*locked.config.rules)[static_cast<size_t>(index)]; }
};

util::Result<int64_t> portArgument(const util::Context& ctx, Words args, std::string_view usage) {
  if (auto root = util::RequireRoot(ctx.euid); !root) return util::Fail(root.error());
  if (args.size() != 1) return util::Fail(std::string(usage));
  return parsePort(args[0]);
}

util::Result<Found> lockAndFind(const util::Context& ctx, Words args, std::string_view usage) {
  auto port = portArgument(ctx, args, usage);
  if (!port) return util::Fail(port.error());
  auto locked = lockAndLoad(ctx);
  if (!locked) return util::Fail(locked.error());
  auto index = config::FindRuleIndex(config::RulesOf(locked->config), *port);
  if (index < 0) return util::Fail(fmt::format("未找到本地端口 {} 对应的规则", *port));
  return Found{std::move(*locked), index, *port};
}

}  // namespace

util::Result<> cmdAdd(const util::Context& ctx, Words args, util::Writer& out) {
  if (auto root = util::RequireRoot(ctx.euid); !root) return root;
  OptionSet options;
  options.Bool("force", false);
  options.Text("listen-host", "0.0.0.0");
  if (!options.Parse(args)) return util::Fail(std::string(kAddUsage));
  const auto& words = options.Positional();
  if (words.size() != 3) return util::Fail(std::string(kAddUsage));
  auto listen_port = parsePort(words[0]);
  if (!listen_port) return util::Fail(listen_port.error());
  auto remote_port = parsePort(words[2]);
  if (!remote_port) return util::Fail(remote_port.error());
  if (auto valid = config::ValidateRemoteHost(words[1]); !valid) return valid;
  if (auto valid = config::ValidateNoControls("远程地址", words[1]); !valid) return valid;
  // Kept exactly as typed; an empty value takes the store's default listen
  // host when the store is saved.
  const std::string& listen_host = options.GetText("listen-host");

  auto locked = lockAndLoad(ctx);
  if (!locked) return util::Fail(locked.error());
  config::Config& config = locked->config;
  // realm resolves every listen address when it starts and stops all rules
  // on one it cannot use, so the address is checked as realm will see it.
  const std::string& effective = listen_host.empty() ? config.defaults.listen_host : listen_host;
  if (auto valid = config::ValidateNoControls("本地监听地址", effective); !valid) return valid;
  if (auto valid = config::ValidateListenAddress(effective, *listen_port); !valid) return valid;
  if (config::HasEnabledListen(config::RulesOf(config), listen_host, *listen_port, -1)) {
    return util::Fail(fmt::format("添加失败：本地监听 {}:{} 已存在 enabled 规则",
                                  shownField(listen_host), *listen_port));
  }
  if (auto usage = util::CheckPortUsage(ctx.runner, *listen_port);
      usage.in_use && !options.GetBool("force")) {
    return util::Fail(fmt::format(
        "添加失败：本地端口 {} 已被占用。\n\n占用信息：\n{}\n\n可以换一个本地端口，或者使用 "
        "--force 强制添加",
        *listen_port, util::FormatPortUsage(usage.lines)));
  }

  config::Rule rule{
      .id = std::to_string(*listen_port),
      .listen_host = listen_host,
      .listen_port = *listen_port,
      .remote_host = words[1],
      .remote_port = *remote_port,
      .tcp = true,
      .udp = true,
      .enabled = true,
  };
  if (!config.rules) config.rules.emplace();
  config.rules->push_back(rule);
  if (auto done = saveRenderRestart(ctx, config); !done) return done;

  util::WriteIgnore(out, fmt::format("已添加转发规则：\n{}\n协议：TCP/UDP\n状态：enabled\n\n"
                                     "realm 服务已重启。\n\n",
                                     ruleLine(rule)));
  return printRules(false, out, config);
}

util::Result<> cmdDel(const util::Context& ctx, Words args, util::Writer& out) {
  auto found = lockAndFind(ctx, args, "用法：portvane del <本地端口>");
  if (!found) return util::Fail(found.error());
  config::Config& config = found->config();
  config::Rule removed = found->rule();
  config.rules->erase(config.rules->begin() + found->index);
  if (auto done = saveRenderRestart(ctx, config); !done) return done;

  util::WriteIgnore(out,
                    fmt::format("已删除转发规则：{}\nrealm 服务已重启。\n", ruleLine(removed)));
  return {};
}

util::Result<> cmdEdit(const util::Context& ctx, Words args, util::Reader& in, util::Writer& out) {
  auto old_port = portArgument(ctx, args, "用法：portvane edit <本地端口>");
  if (!old_port) return util::Fail(old_port.error());
  // No lock while the operator answers: a prompt left open must not stall
  // every other writer. The change is applied under the lock afterwards,
  // only to the rule exactly as it was shown.
  auto shown_store = loadStore(ctx);
  if (!shown_store) return util::Fail(shown_store.error());
  const auto shown_index = config::FindRuleIndex(config::RulesOf(*shown_store), *old_port);
  if (shown_index < 0) return util::Fail(fmt::format("未找到本地端口 {} 对应的规则", *old_port));
  const config::Rule shown = (*shown_store->rules)[static_cast<size_t>(shown_index)];
  config::Rule rule = shown;

  // Reusing the menu's reader keeps the lines it has already buffered.
  std::unique_ptr<util::LineReader> owned;
  util::LineReader& reader = util::UseLineReader(in, owned);
  util::WriteIgnore(out, fmt::format("当前规则：\n{}\n\n", ruleLine(rule)));
  auto listen_port =
      promptPort(reader, out, fmt::format("新的本地端口，回车保留 [{}]: ", rule.listen_port),
                 rule.listen_port);
  if (!listen_port) return util::Fail(listen_port.error());
  auto remote_host = promptString(
      reader, out, fmt::format("新的远程地址，回车保留 [{}]: ", shownField(rule.remote_host)),
      rule.remote_host);
  if (!remote_host) return util::Fail(remote_host.error());
  auto remote_port =
      promptPort(reader, out, fmt::format("新的远程端口，回车保留 [{}]: ", rule.remote_port),
                 rule.remote_port);
  if (!remote_port) return util::Fail(remote_port.error());

  rule.listen_port = *listen_port;
  rule.id = std::to_string(*listen_port);
  rule.remote_host = *remote_host;
  rule.remote_port = *remote_port;
  if (auto valid = config::ValidateRule(rule); !valid) return valid;
  if (auto valid = config::ValidateNoControls("远程地址", rule.remote_host); !valid) return valid;

  auto locked = lockAndLoad(ctx);
  if (!locked) return util::Fail(locked.error());
  config::Config& config = locked->config;
  const auto index = config::FindRuleIndex(config::RulesOf(config), *old_port);
  if (index < 0 || (*config.rules)[static_cast<size_t>(index)] != shown) {
    return util::Fail(fmt::format(
        "修改失败：本地端口 {} 的规则已被另一个 portvane 命令修改，请重新执行", *old_port));
  }
  if (config::HasEnabledListen(config::RulesOf(config), rule.listen_host, rule.listen_port,
                               index)) {
    return util::Fail(fmt::format("修改失败：本地监听 {}:{} 已存在 enabled 规则",
                                  shownField(rule.listen_host), rule.listen_port));
  }
  // An unchanged port is in use by realm itself when the rule is enabled, so
  // only a new port is probed.
  if (rule.listen_port != *old_port) {
    if (auto usage = util::CheckPortUsage(ctx.runner, rule.listen_port); usage.in_use) {
      return util::Fail(fmt::format("修改失败：本地端口 {} 已被占用。\n\n占用信息：\n{}",
                                    rule.listen_port, util::FormatPortUsage(usage.lines)));
    }
  }
  (*config.rules)[static_cast<size_t>(index)] = rule;
  if (auto done = saveRenderRestart(ctx, config); !done) return done;

  util::WriteIgnore(out, fmt::format("已修改转发规则：{}\nrealm 服务已重启。\n", ruleLine(rule)));
  return {};
}

util::Result<> cmdSetEnabled(const util::Context& ctx, Words args, bool enable, util::Writer& out) {
  auto found = lockAndFind(
      ctx, args, enable ? "用法：portvane enable <本地端口>" : "用法：portvane disable <本地端口>");
  if (!found) return util::Fail(found.error());
  config::Config& config = found->config();
  config::Rule& rule = found->rule();
  if (enable && config::HasEnabledListen(config::RulesOf(config), rule.listen_host,
                                         rule.listen_port, found->index)) {
    return util::Fail(fmt::format("启用失败：本地监听 {}:{} 已存在 enabled 规则",
                                  shownField(rule.listen_host), rule.listen_port));
  }
  // Setting the flag it already has still saves and restarts, so the command
  // also repairs a stale realm configuration.
  rule.enabled = enable;
  if (auto done = saveRenderRestart(ctx, config); !done) return done;

  util::WriteIgnore(out, fmt::format("{}：{}\nrealm 服务已重启。\n",
                                     enable ? "已启用规则" : "已禁用规则", found->port));
  return {};
}

}  // namespace portvane::cli
