// Stores that are not what they seem: something other than a file at the
// store path, and a store too large for the memory the run may use. Each
// ends in one clear error at once, and status still answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

class HostileStoreTest : public RulesE2E {};

// A FIFO would wait for a writer (while a writer holds the store lock), a
// device would never end: both are refused as soon as they are opened.
TEST_F(HostileStoreTest, NoFileAtTheStorePath) {
  WriteFile("etc/realm/.keep", "");
  const std::string store = Path("etc/realm/portvane.json");
  for (const char* kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    ::unlink(store.c_str());
    if (kind == std::string("fifo")) {
      ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", store.c_str()), 0);
    }
    const std::string err = "错误：读取 " + store + " 失败：read " + store + ": 不是普通文件\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"add", "80", "h", "1"},
          std::vector<std::string>{"restart"}}) {
      SCOPED_TRACE(args[0]);
      RunResult r = Run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
    }
    RunResult status = Run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("规则数量：0\n"), std::string::npos) << status.out;
  }
  EXPECT_EQ(Calls("systemctl"),
            "is-active realm\nis-enabled realm\n"
            "is-active realm\nis-enabled realm\n");
}

// A store larger than the run may hold: one clear error instead of an abort.
TEST_F(HostileStoreTest, StoreTooLargeForMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow memory";
#endif
  WriteFile("etc/realm/portvane.json", "");
  const std::string store = Path("etc/realm/portvane.json");
  // Sparse: 1 GiB that takes no disk space, read under a 512 MiB limit.
  ASSERT_EQ(::truncate(store.c_str(), 1ll << 30), 0);
  RunOptions limited;
  limited.address_space = 512ull << 20;
  RunResult r = Run({"list"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：读取 " + store + " 失败：read " + store + ": Cannot allocate memory\n");
  r = Run({"status"}, limited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("规则数量：0\n"), std::string::npos) << r.out;
}

// True when `text` holds a byte a terminal acts on: a C0 control other than
// the line feed, DEL, or a C1 control (UTF-8 C2 80..C2 9F).
bool holdsControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// A hand-edited store whose fields carry terminal controls: every place that
// prints a field writes them as escapes; printable text, Chinese included,
// stays as it is.
TEST_F(HostileStoreTest, FieldsReachTerminalsEscaped) {
  WriteFile("etc/realm/portvane.json",
            R"({"rules":[{"id":"规则\u001b[2J","listen_host":"0.0.0.0","listen_port":80,)"
            R"("remote_host":"例子\u001b]0;x\u0007\u007f\u009b","remote_port":443,)"
            R"("enabled":false}]})");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want;  // a piece of the output, escaped
  };
  const Case kCases[] = {
      {{"list"}, "", "规则\\x1b[2J  0.0.0.0:80  例子\\x1b]0;x\\a\\x7f\\u009b:443"},
      {{"list", "--json"}, "", "\"remote_host\": \"例子\\u001b]0;x\\u0007\\u007f\\u009b\""},
      {{"edit", "80"}, "\n\n\n", "新的远程地址，回车保留 [例子\\x1b]0;x\\a\\x7f\\u009b]: "},
      {{"enable", "80"}, "", "已启用规则：80\n"},
      {{"del", "80"}, "", "已删除转发规则：0.0.0.0:80 -> 例子\\x1b]0;x\\a\\x7f\\u009b:443\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Run(c.args, c.input);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(holdsControl(r.out)) << r.out;
    EXPECT_FALSE(holdsControl(r.err)) << r.err;
  }
}

}  // namespace
}  // namespace portvane::testing
