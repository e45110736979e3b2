// The interactive numbered menu: a table of choices over the command handlers.
#include "cli/menu.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/list.h"
#include "cli/rules.h"
#include "cli/service_commands.h"
#include "cli/uninstall.h"
#include "util/io.h"
#include "util/text.h"

namespace portvane::cli {

namespace {

using MenuCall = util::Result<> (*)(const util::Context& ctx, util::LineReader& in,
                                    util::Writer& out);

// One menu entry: choice is compared byte for byte with the trimmed input line, label is printed
// as it stands, and call gets the menu's own line reader, so a command's prompts read the lines
// that follow.
struct MenuItem {
  const char* choice;
  const char* label;
  MenuCall call;  // null for the item that leaves the menu
};

// Each item forwards to the handler the operator would otherwise type.
const MenuItem kItems[] = {
    {"1", "1. 查看转发规则",
     [](const util::Context& ctx, util::LineReader&, util::Writer& out) {
       // An empty argument list, so the table is printed rather than JSON.
       return cmdList(ctx, {}, out);
     }},
    {"2", "2. 添加转发规则", menuAdd},
    {"3", "3. 删除转发规则",
     [](const util::Context& ctx, util::LineReader& in, util::Writer& out) {
       return menuPort(in, out, "要删除的本地端口: ", [&ctx, &out](const std::string& port) {
         // The entered text becomes the only argument, unchecked here; an empty line reaches
         // cmdDel as an empty word.
         const std::string args[] = {port};
         return cmdDel(ctx, args, out);
       });
     }},
    {"4", "4. 修改转发规则",
     [](const util::Context& ctx, util::LineReader& in, util::Writer& out) {
       return menuPort(in, out, "要修改的本地端口: ", [&ctx, &in, &out](const std::string& port) {
         const std::string args[] = {port};
         // cmdEdit also gets the reader, so its prompts read from the same input as the menu.
         return cmdEdit(ctx, args, in, out);
       });
     }},
    {"5", "5. 启用规则",
     [](const util::Context& ctx, util::LineReader& in, util::Writer& out) {
       return menuPort(in, out, "要启用的本地端口: ", [&ctx, &out](const std::string& port) {
         const std::string args[] = {port};
         return cmdSetEnabled(ctx, args, true, out);
       });
     }},
    {"6", "6. 禁用规则",
     [](const util::Context& ctx, util::LineReader& in, util::Writer& out) {
       return menuPort(in, out, "要禁用的本地端口: ", [&ctx, &out](const std::string& port) {
         const std::string args[] = {port};
         return cmdSetEnabled(ctx, args, false, out);
       });
     }},
    {"7", "7. 查看服务状态",
     [](const util::Context& ctx, util::LineReader&, util::Writer& out) {
       return cmdStatus(ctx, out);
     }},
    {"8", "8. 重启 realm",
     [](const util::Context& ctx, util::LineReader&, util::Writer& out) {
       return cmdRestart(ctx, out);
     }},
    {"9", "9. 更新 realm",
     [](const util::Context& ctx, util::LineReader&, util::Writer& out) {
       // The menu only updates realm, never self or all.
       const std::string args[] = {"realm"};
       return cmdUpdate(ctx, args, out);
     }},
    {"10", "10. 卸载",
     [](const util::Context& ctx, util::LineReader& in, util::Writer& out) {
       return cmdUninstall(ctx, in, out);
     }},
    {"0", "0. 退出", nullptr},
};

// The whole menu is built first and written in one call; a failed write is ignored, and the menu
// still waits for a choice.
void printMenu(util::Writer& out) {
  std::string text = "\nRealm 管理器\n\n";
  for (const auto& item : kItems) {
    text += item.label;
    text += "\n";
  }
  text += "\n请选择: ";
  util::WriteIgnore(out, text);
}

// A linear search over kItems; any unknown text gives null, including an empty line, because no
// item has an empty choice.
const MenuItem* findItem(std::string_view choice) {
  for (const auto& item : kItems) {
    if (choice == item.choice) return &item;
  }
  return nullptr;
}

}  // namespace

// Prints the prompt and returns the line trimmed; a read error is passed on, but reaching the end
// of input is not an error here.
util::Result<std::string> readMenuValue(util::LineReader& in, util::Writer& out,
                                        std::string_view prompt) {
  util::WriteIgnore(out, prompt);
  auto line = in.ReadLine();
  if (!line) return util::Fail(line.error());
  // At the end of the input the value is whatever came before it; the called
  // command judges it.
  return util::Trim(line->text);
}

util::Result<> menuPort(util::LineReader& in, util::Writer& out, std::string_view prompt,
                        const PortAction& action) {
  auto port = readMenuValue(in, out, prompt);
  if (!port) return util::Fail(port.error());
  return action(*port);
}

// The three answers are passed as positional words in the order of the add usage, local port,
// remote address, remote port; the first read error stops the questions.
util::Result<> menuAdd(const util::Context& ctx, util::LineReader& in, util::Writer& out) {
  std::vector<std::string> args;
  for (const char* prompt : {"本地端口: ", "远程地址: ", "远程端口: "}) {
    auto value = readMenuValue(in, out, prompt);
    if (!value) return util::Fail(value.error());
    args.push_back(std::move(*value));
  }
  return cmdAdd(ctx, args, out);
}

util::Result<> Menu(const util::Context& ctx, util::Reader& in, util::Writer& out) {
  // Any reader made here lives in owned for the whole loop, because reader may refer to it.
  std::unique_ptr<util::LineReader> owned;
  util::LineReader& reader = util::UseLineReader(in, owned);
  for (;;) {
    printMenu(out);
    auto line = reader.ReadLine();
    if (!line) return util::Fail(line.error());
    const std::string choice = util::Trim(line->text);
    // End of input with nothing on the last line leaves quietly instead of printing 无效选择.
    if (line->eof && choice.empty()) return {};
    const MenuItem* item = findItem(choice);
    if (item == nullptr) {
      util::WriteIgnore(out, "无效选择。\n");
    } else if (item->call == nullptr) {
      return {};
    } else if (auto ok = item->call(ctx, reader, out); !ok) {
      util::WriteIgnore(out, "错误：" + ok.error().text() + "\n");
    }
    // A last line without a line feed is still a choice; after it there is
    // nothing left to read.
    if (line->eof) return {};
  }
}

}  // namespace portvane::cli
