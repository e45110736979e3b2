// Command dispatch and the help text.
#include <fmt/format.h>

#include <string_view>

#include "cli/dispatch.h"

#include "cli/list.h"
#include "cli/menu.h"
#include "cli/rules.h"
#include "cli/service_commands.h"
#include "cli/uninstall.h"
#include "installer/install.h"
#include "util/path.h"

namespace portvane::cli {
namespace {

// What a command word's handler may draw on; each entry takes only what its
// command needs.
struct Call {
  const util::Context& ctx;
  std::string_view argv0;
  Words rest;
  util::Reader& in;
  util::Writer& out;
};

using Handler = util::Result<> (*)(const Call&);

struct Command {
  std::string_view word;
  Handler handler;
};

// Help cannot fail: a failed write of the text is ignored.
util::Result<> showHelp(const Call& c) {
  printHelp(c.argv0, c.out);
  return {};
}

// Words match byte for byte: no case folding, no prefixes.
constexpr Command kCommands[] = {
    {"install", [](const Call& c) { return installer::Install(c.ctx, c.out); }},
    {"add", [](const Call& c) { return cmdAdd(c.ctx, c.rest, c.out); }},
    {"list", [](const Call& c) { return cmdList(c.ctx, c.rest, c.out); }},
    {"ls", [](const Call& c) { return cmdList(c.ctx, c.rest, c.out); }},
    {"del", [](const Call& c) { return cmdDel(c.ctx, c.rest, c.out); }},
    {"rm", [](const Call& c) { return cmdDel(c.ctx, c.rest, c.out); }},
    {"delete", [](const Call& c) { return cmdDel(c.ctx, c.rest, c.out); }},
    {"edit", [](const Call& c) { return cmdEdit(c.ctx, c.rest, c.in, c.out); }},
    {"enable", [](const Call& c) { return cmdSetEnabled(c.ctx, c.rest, true, c.out); }},
    {"disable", [](const Call& c) { return cmdSetEnabled(c.ctx, c.rest, false, c.out); }},
    {"status", [](const Call& c) { return cmdStatus(c.ctx, c.out); }},
    {"restart", [](const Call& c) { return cmdRestart(c.ctx, c.out); }},
    {"update", [](const Call& c) { return cmdUpdate(c.ctx, c.rest, c.out); }},
    {"uninstall", [](const Call& c) { return cmdUninstall(c.ctx, c.in, c.out); }},
    {"help", showHelp},
    {"-h", showHelp},
    {"--help", showHelp},
};

}  // namespace

util::Result<> Run(const util::Context& ctx, std::string_view argv0, Words words, util::Reader& in,
                   util::Writer& out) {
  if (words.empty()) return Menu(ctx, in, out);
  for (const Command& command : kCommands) {
    if (command.word == words[0]) {
      return command.handler(Call{ctx, argv0, words.subspan(1), in, out});
    }
  }
  return util::Fail(fmt::format("未知命令：{}，运行 portvane help 查看用法", words[0]));
}

void printHelp(std::string_view argv0, util::Writer& out) {
  // The usage lines show the name the tool was started under, so a link of
  // another name documents itself.
  util::WriteIgnore(
      out,
      fmt::format("用法：\n"
                  "  {0} install\n"
                  "  {0} add [--force] [--listen-host 0.0.0.0] <本地端口> <远程地址> <远程端口>\n"
                  "  {0} list [--json]\n"
                  "  {0} del <本地端口>\n"
                  "  {0} edit <本地端口>\n"
                  "  {0} enable <本地端口>\n"
                  "  {0} disable <本地端口>\n"
                  "  {0} status\n"
                  "  {0} restart\n"
                  "  {0} update [realm|self|all]\n"
                  "  {0} uninstall\n"
                  "\n"
                  "直接运行 {0} 会进入交互式菜单。\n",
                  util::BaseName(argv0)));
}

}  // namespace portvane::cli
