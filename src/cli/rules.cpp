// The commands that change rules: add, del, edit, enable and disable, with
// their shared port parsing and final save-render-restart step.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "config/render.h"
#include "config/store.h"
#include "realm/service.h"
#include "util/exec.h"
#include "util/net.h"
#include "util/text.h"

namespace portvane::cli {
namespace {

constexpr std::string_view kAddUsage =
    "用法：portvane add [--force] [--listen-host 0.0.0.0] <本地端口> <远程地址> <远程端口>";

// A decimal integer with an optional sign; false on anything else or when it
// does not fit a signed 64-bit integer.
bool parseDecimal(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::string ruleLine(const config::Rule& rule) {
  return fmt::format("{}:{} -> {}:{}", rule.listen_host, rule.listen_port, rule.remote_host,
                     rule.remote_port);
}

// Every rule-changing command holds the store lock from before it loads the
// store until realm has been restarted, so that two runs at the same moment
// apply their changes one after the other instead of the later write
// silently dropping the earlier one.
util::Result<config::Config> lockAndLoad(std::optional<config::StoreLock>& lock) {
  auto locked = config::LockStore();
  if (!locked) return util::Fail(locked.error());
  lock.emplace(std::move(*locked));
  return loadStore();
}

// The common start of del, edit, enable and disable: root, exactly one port
// argument, the store loaded under the lock, and the first rule on that port.
struct Found {
  config::Config config;
  std::ptrdiff_t index = -1;
  int64_t port = 0;
  config::Rule& rule() { return (*config.rules)[static_cast<size_t>(index)]; }
};

util::Result<Found> lockAndFind(Words args, std::string_view usage,
                                std::optional<config::StoreLock>& lock) {
  if (auto root = util::RequireRoot(); !root) return util::Fail(root.error());
  if (args.size() != 1) return util::Fail(std::string(usage));
  auto port = parsePort(args[0]);
  if (!port) return util::Fail(port.error());
  auto config = lockAndLoad(lock);
  if (!config) return util::Fail(config.error());
  auto index = config::FindRuleIndex(config::RulesOf(*config), *port);
  if (index < 0) return util::Fail(fmt::format("未找到本地端口 {} 对应的规则", *port));
  return Found{std::move(*config), index, *port};
}

}  // namespace

util::Result<int64_t> parsePort(std::string_view text) {
  int64_t port = 0;
  if (!parseDecimal(util::TrimView(text), port)) {
    return util::Fail(fmt::format("端口 {} 不合法", util::Quote(text)));
  }
  if (auto valid = config::ValidatePort(port); !valid) return util::Fail(valid.error());
  return port;
}

util::Result<> saveRenderRestart(config::Config& config) {
  // The store is the source of truth and is written first; it is not rolled
  // back when rendering or the restart fails, and the next change renders
  // again from the whole store.
  if (auto saved = config::Save(config); !saved) return saved;
  if (auto rendered = config::RenderToFile(config); !rendered) {
    return util::Fail(util::Error::Wrap("生成 realm 配置失败：%w", rendered.error()));
  }
  if (auto restarted = realm::Restart(); !restarted) {
    return util::Fail(util::Error::Wrap("realm 配置已保存，但重启服务失败：%w", restarted.error()));
  }
  return {};
}

util::Result<> cmdAdd(Words args, util::Writer& out) {
  if (auto root = util::RequireRoot(); !root) return root;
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
  // The listen host is kept exactly as typed; rendering validates it.
  const std::string& listen_host = options.GetText("listen-host");

  std::optional<config::StoreLock> lock;
  auto config = lockAndLoad(lock);
  if (!config) return util::Fail(config.error());
  if (config::HasEnabledListen(config::RulesOf(*config), listen_host, *listen_port, -1)) {
    return util::Fail(
        fmt::format("添加失败：本地监听 {}:{} 已存在 enabled 规则", listen_host, *listen_port));
  }
  if (auto usage = util::CheckPortUsage(*listen_port); usage.in_use && !options.GetBool("force")) {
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
  if (!config->rules) config->rules.emplace();
  config->rules->push_back(rule);
  if (auto done = saveRenderRestart(*config); !done) return done;

  util::WriteIgnore(out, fmt::format("已添加转发规则：\n{}\n协议：TCP/UDP\n状态：enabled\n\n"
                                     "realm 服务已重启。\n\n",
                                     ruleLine(rule)));
  return printRules(false, out, *config);
}

util::Result<> cmdDel(Words args, util::Writer& out) {
  std::optional<config::StoreLock> lock;
  auto found = lockAndFind(args, "用法：portvane del <本地端口>", lock);
  if (!found) return util::Fail(found.error());
  config::Config& config = found->config;
  config::Rule removed = found->rule();
  config.rules->erase(config.rules->begin() + found->index);
  if (auto done = saveRenderRestart(config); !done) return done;

  util::WriteIgnore(out,
                    fmt::format("已删除转发规则：{}\nrealm 服务已重启。\n", ruleLine(removed)));
  return {};
}

util::Result<> cmdEdit(Words args, util::Reader& in, util::Writer& out) {
  // The lock is held across the prompts: another change made while the
  // operator answers would otherwise be overwritten by this one.
  std::optional<config::StoreLock> lock;
  auto found = lockAndFind(args, "用法：portvane edit <本地端口>", lock);
  if (!found) return util::Fail(found.error());
  config::Config& config = found->config;
  const std::ptrdiff_t index = found->index;
  const int64_t old_port = found->port;
  config::Rule rule = found->rule();

  // Reusing the menu's reader keeps the lines it has already buffered.
  std::unique_ptr<util::LineReader> owned;
  util::LineReader& reader = util::UseLineReader(in, owned);
  util::WriteIgnore(out, fmt::format("当前规则：\n{}\n\n", ruleLine(rule)));
  auto listen_port =
      promptPort(reader, out, fmt::format("新的本地端口，回车保留 [{}]: ", rule.listen_port),
                 rule.listen_port);
  if (!listen_port) return util::Fail(listen_port.error());
  auto remote_host =
      promptString(reader, out, fmt::format("新的远程地址，回车保留 [{}]: ", rule.remote_host),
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
  if (config::HasEnabledListen(config::RulesOf(config), rule.listen_host, rule.listen_port,
                               index)) {
    return util::Fail(fmt::format("修改失败：本地监听 {}:{} 已存在 enabled 规则", rule.listen_host,
                                  rule.listen_port));
  }
  // An unchanged port is in use by realm itself when the rule is enabled, so
  // only a new port is probed.
  if (rule.listen_port != old_port) {
    if (auto usage = util::CheckPortUsage(rule.listen_port); usage.in_use) {
      return util::Fail(fmt::format("修改失败：本地端口 {} 已被占用。\n\n占用信息：\n{}",
                                    rule.listen_port, util::FormatPortUsage(usage.lines)));
    }
  }
  (*config.rules)[static_cast<size_t>(index)] = rule;
  if (auto done = saveRenderRestart(config); !done) return done;

  util::WriteIgnore(out, fmt::format("已修改转发规则：{}\nrealm 服务已重启。\n", ruleLine(rule)));
  return {};
}

util::Result<> cmdSetEnabled(Words args, bool enable, util::Writer& out) {
  std::optional<config::StoreLock> lock;
  auto found = lockAndFind(
      args, enable ? "用法：portvane enable <本地端口>" : "用法：portvane disable <本地端口>",
      lock);
  if (!found) return util::Fail(found.error());
  config::Config& config = found->config;
  config::Rule& rule = found->rule();
  if (enable && config::HasEnabledListen(config::RulesOf(config), rule.listen_host,
                                         rule.listen_port, found->index)) {
    return util::Fail(fmt::format("启用失败：本地监听 {}:{} 已存在 enabled 规则", rule.listen_host,
                                  rule.listen_port));
  }
  // Setting the flag it already has still saves and restarts, so the command
  // also repairs a stale realm configuration.
  rule.enabled = enable;
  if (auto done = saveRenderRestart(config); !done) return done;

  util::WriteIgnore(out, fmt::format("{}：{}\nrealm 服务已重启。\n",
                                     enable ? "已启用规则" : "已禁用规则", found->port));
  return {};
}

}  // namespace portvane::cli
