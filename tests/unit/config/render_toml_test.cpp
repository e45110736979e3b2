// realm's configuration: exact text, and every rendered file read back by a
// real TOML parser.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/render.h"
#include "config/render_internal.h"
#include "config/store.h"
#include "config_fixture.h"
#include "util/process_runner.h"

namespace portvane::config {
namespace {

using testing::listDir;
using testing::modeOf;
using testing::readFile;
using testing::ScopedUmask;
using testing::writeFile;

// The fixed head of every rendered file. It is the whole output when no rule is enabled, and each
// endpoint block follows it after a blank line.
constexpr char kFixedPart[] =
    "[log]\n"
    "level = \"warn\"\n"
    "\n"
    "[network]\n"
    "no_tcp = false\n"
    "use_udp = true\n";

// Builds a rule with an empty id and tcp, udp and enabled all true. Render fills the empty id from
// the listen port.
Rule enabledRule(std::string listen_host, int64_t listen_port, std::string remote_host,
                 int64_t remote_port) {
  return Rule{
      "",  std::move(listen_host), listen_port, std::move(remote_host), remote_port, true, true,
      true};
}

// One expected [[endpoints]] entry, as listen and remote host:port texts in file order.
struct Endpoint {
  std::string listen, remote;
};

class RenderTest : public testing::TempRootTest {
 protected:
  // Parses the file with Python's tomllib and compares every value with the
  // expected log level and endpoints.
  void ExpectToml(const std::string& path, const std::string& level,
                  const std::vector<Endpoint>& endpoints) {
    // stderr is merged into the pipe, so a tomllib parse error shows in the failure message of the
    // exit-status ASSERT.
    std::string cmd =
        "/usr/bin/python3 -c 'import tomllib,sys,json; "
        "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' '" +
        path + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose returns the wait status. Any exit other than a normal exit with 0 fails the check
    // with the captured output.
    int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    nlohmann::json doc = nlohmann::json::parse(out);
    // want is the whole parsed document, so an extra key or table in the file also fails the
    // comparison. endpoints is added only when non-empty because no enabled rule means no
    // [[endpoints]] table at all.
    nlohmann::json want = {{"log", {{"level", level}}},
                           {"network", {{"no_tcp", false}, {"use_udp", true}}}};
    if (!endpoints.empty()) {
      want["endpoints"] = nlohmann::json::array();
      for (const auto& e : endpoints) {
        want["endpoints"].push_back({{"listen", e.listen}, {"remote", e.remote}});
      }
    }
    EXPECT_EQ(doc, want) << doc.dump();
#ifdef PORTVANE_REALM_STANDIN
    // realm is started with every file that holds an endpoint, so such a
    // file must be one that realm v2.9.4 accepts; the stand-in judges as
    // realm does. Cross builds run this test under qemu-user, which cannot
    // start a second program of the target's architecture, so there the
    // stand-in is not built and this half is left out.
    if (!endpoints.empty()) {
      util::RunResult check =
          util::ProcessRunner().Run(PORTVANE_REALM_STANDIN, {"--check", "-c", path});
      // A file the checker refuses is reported with its text and the run's detail, without
      // stopping the test.
      if (!check.ok()) {
        ADD_FAILURE() << "realm v2.9.4 would refuse " << path << ":\n"
                      << readFile(path) << "--- " << check.Detail();
      }
    }
#endif
  }

  // Writes a rendered text to a scratch file and checks it as above.
  void ExpectTomlText(const std::string& text, const std::string& level,
                      const std::vector<Endpoint>& endpoints) {
    // Every call reuses scratch.toml under the test root, overwriting the previous text.
    const std::string path = Path("scratch.toml");
    writeFile(path, text);
    ExpectToml(path, level, endpoints);
  }
};

// hostPort trims blanks including U+3000, brackets a bare IPv6 address, keeps a bracketed one and
// unwraps a bracketed name. Other text is joined as it stands: [::1]:80 with 8080 gives
// [::1]:80]:8080. The port is not checked, so an empty host with -1 gives :-1.
TEST(HostPort, Cases) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  const Case kCases[] = {
      {"0.0.0.0", 8080, "0.0.0.0:8080"},
      {"::", 8443, "[::]:8443"},
      {"[::1]", 80, "[::1]:80"},
      {"[fe80::1%eth0]", 80, "[fe80::1%eth0]:80"},
      {" \texample.org\u3000", 443, "example.org:443"},
      {"[::1]:80", 8080, "[::1]:80]:8080"},
      {"[example.org]", 1, "example.org:1"},
      {"[abc", 1, "[abc:1"},
      {"[", 1, "[:1"},
      {"[]", 1, ":1"},
      {"]x[", 1, "]x[:1"},
      {"", -1, ":-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostPort(c.host, c.port), c.want);
  }
}

TEST(TomlString, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "warn", "\"warn\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls and delete", std::string("\x00\x01\x07\x0b\x1b\x1f\x7f", 7),
       R"("\u0000\u0001\u0007\u000b\u001b\u001f\u007f")"},
      {"non-printable characters", "\u00a0\u3000\u200b\ufeff\U000e0001\U0010ffff",
       R"("\u00a0\u3000\u200b\ufeff\U000e0001\U0010ffff")"},
      {"printable text unchanged", "主机 Ünï 😀 ~<>&'", "\"主机 Ünï 😀 ~<>&'\""},
      {"invalid bytes become U+FFFD",
       "a\xff"
       "b\xc3",
       "\"a\uFFFD"
       "b\uFFFD\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tomlString(c.text), c.want);
  }
}

// Two enabled rules give two endpoint blocks in rule order. :: and 2001:db8::1 are bracketed as
// IPv6 addresses.
TEST_F(RenderTest, TwoRulesExactText) {
  Config c = DefaultConfig();
  c.rules->push_back(enabledRule("0.0.0.0", 8080, "192.0.2.10", 80));
  c.rules->push_back(enabledRule("::", 8443, "2001:db8::1", 443));
  auto text = Render(c);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, std::string(kFixedPart) +
                       "\n"
                       "[[endpoints]]\n"
                       "listen = \"0.0.0.0:8080\"\n"
                       "remote = \"192.0.2.10:80\"\n"
                       "\n"
                       "[[endpoints]]\n"
                       "listen = \"[::]:8443\"\n"
                       "remote = \"[2001:db8::1]:443\"\n");
  ExpectTomlText(*text, "warn",
                 {{"0.0.0.0:8080", "192.0.2.10:80"}, {"[::]:8443", "[2001:db8::1]:443"}});
}

// A disabled rule is skipped before any check, so listen port 0, remote a b/c and remote port
// 99999 cause no error.
TEST_F(RenderTest, DisabledRulesLeaveNoTrace) {
  Config c = DefaultConfig();
  c.rules->push_back(Rule{"", "0.0.0.0", 0, "a b/c", 99999, false, false, false});
  auto text = Render(c);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, kFixedPart);
  ExpectTomlText(*text, "warn", {});

  Config absent;  // no rule list, empty defaults
  text = Render(absent);
  // With empty defaults the level still renders as warn, as an empty log_level does.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kFixedPart);
}

// An empty listen host takes the default :: and is bracketed, surrounding blanks are trimmed, and
// an empty log level renders as warn.
TEST_F(RenderTest, NormalisesAndTrims) {
  Config c = DefaultConfig();
  c.defaults.listen_host = "::";
  c.defaults.log_level = "";
  c.rules->push_back(enabledRule("", 8080, " example.org ", 80));
  c.rules->push_back(enabledRule("  127.0.0.1\t", 81, "[2001:db8::2]", 82));
  c.rules->push_back(enabledRule("[::1]", 8080, "h", 1));
  auto text = Render(c);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, std::string(kFixedPart) +
                       "\n[[endpoints]]\nlisten = \"[::]:8080\"\nremote = \"example.org:80\"\n"
                       "\n[[endpoints]]\nlisten = \"127.0.0.1:81\"\nremote = \"[2001:db8::2]:82\"\n"
                       "\n[[endpoints]]\nlisten = \"[::1]:8080\"\nremote = \"h:1\"\n");
  // The caller's rules are filled in; their texts are otherwise kept.
  EXPECT_EQ((*c.rules)[0].listen_host, "::");
  EXPECT_EQ((*c.rules)[0].id, "8080");
  EXPECT_EQ((*c.rules)[1].listen_host, "  127.0.0.1\t");
  ExpectTomlText(*text, "warn",
                 {{"[::]:8080", "example.org:80"},
                  {"127.0.0.1:81", "[2001:db8::2]:82"},
                  {"[::1]:8080", "h:1"}});
}

// Texts that need escaping survive the trip through realm's parser; bytes
// that are not UTF-8 arrive as U+FFFD. Of the rendered texts only the remote
// host may hold such things: the log level and the listen host are refused.
TEST_F(RenderTest, AwkwardTextsReadBackUnchanged) {
  struct Case {
    const char* name;
    std::string text;  // used as the remote host
    std::string want;  // what a TOML reader gets back
  };
  // In the invalid utf-8 case \xff and the cut-off \xc3 give one U+FFFD each, and the three bytes
  // \xed\xa0\x80 give three, so four follow b.
  const Case kCases[] = {
      {"quotes and backslashes", "a\"b\\c\\", "a\"b\\c\\"},
      {"controls",
       "a\x01\x7f\a\v\b\x1b"
       "z",
       "a\x01\x7f\a\v\b\x1b"
       "z"},
      {"invalid utf-8",
       "a\xff"
       "b\xc3\xed\xa0\x80",
       "a\uFFFD"
       "b\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"non-printable characters", "a\u00a0b\u200b\ufeff\U000e0001",
       "a\u00a0b\u200b\ufeff\U000e0001"},
      {"non-ascii text", "调试-Ünï-😀", "调试-Ünï-😀"},
      {"looks like toml", "x\"\nlevel = \"y", "x\"\nlevel = \"y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = DefaultConfig();
    // The remote host may not hold a line feed or a space.
    auto refused = [](char ch) { return ch == '\n' || ch == ' '; };
    // Both the input and the expected text lose the same characters. For the looks-like-toml case
    // this leaves x"level="y, whose quotes must survive escaping.
    std::string remote = c.text;
    std::erase_if(remote, refused);
    std::string remote_want = c.want;
    std::erase_if(remote_want, refused);
    config.rules->push_back(enabledRule("0.0.0.0", 1, remote, 2));
    // Each case overwrites the real render path, which is then read back.
    auto written = RenderToFile(paths_.render, config);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    ExpectToml(RenderFile(), "warn", {{"0.0.0.0:1", remote_want + ":2"}});
  }
}

// realm knows six levels, written exactly so, and stops every rule on any
// other: a hand-edited store is refused here instead.
TEST_F(RenderTest, LogLevelMustBeOneOfRealms) {
  // Each of the six accepted levels renders and reads back as itself.
  for (const char* level : {"off", "error", "warn", "info", "debug", "trace"}) {
    SCOPED_TRACE(level);
    Config c = DefaultConfig();
    c.defaults.log_level = level;
    auto text = Render(c);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    ExpectTomlText(*text, level, {});
  }
  struct Case {
    std::string level;
    std::string error;
  };
  // Matching is exact: upper case, a leading blank and non-ASCII text are refused. The level is
  // quoted in the message with an inner quote escaped.
  const Case kCases[] = {
      {"WARN", "日志级别 \"WARN\" 不合法，应为 off、error、warn、info、debug 或 trace"},
      {" warn", "日志级别 \" warn\" 不合法，应为 off、error、warn、info、debug 或 trace"},
      {"de\"bug", "日志级别 \"de\\\"bug\" 不合法，应为 off、error、warn、info、debug 或 trace"},
      {"调试", "日志级别 \"调试\" 不合法，应为 off、error、warn、info、debug 或 trace"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    Config config = DefaultConfig();
    config.defaults.log_level = c.level;
    config.rules->push_back(enabledRule("0.0.0.0", 1, "h", 2));
    auto text = Render(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text(), c.error);
  }
}

// An existing 0600 file is replaced by a 0644 one under umask 077, with no temporary file left
// beside it. The second call shows that a missing parent directory is created.
TEST_F(RenderTest, RenderToFileWritesAtomicallyWith0644) {
  ScopedUmask mask(077);
  writeFile(RenderFile(), "old", 0600);
  Config c = DefaultConfig();
  c.rules->push_back(enabledRule("0.0.0.0", 8080, "192.0.2.10", 80));
  ASSERT_TRUE(RenderToFile(paths_.render, c).has_value());
  EXPECT_EQ(readFile(RenderFile()), std::string(kFixedPart) +
                                        "\n[[endpoints]]\nlisten = \"0.0.0.0:8080\"\n"
                                        "remote = \"192.0.2.10:80\"\n");
  EXPECT_EQ(modeOf(RenderFile()), 0644);
  EXPECT_EQ(listDir(Path("etc/realm")), std::set<std::string>{"config.toml"});
  ExpectToml(RenderFile(), "warn", {{"0.0.0.0:8080", "192.0.2.10:80"}});

  ASSERT_TRUE(RenderToFile(Path("other/realm.toml"), c).has_value());
  ExpectToml(Path("other/realm.toml"), "warn", {{"0.0.0.0:8080", "192.0.2.10:80"}});
}

TEST_F(RenderTest, InvalidEnabledRuleWritesNothing) {
  const std::string old = std::string(kFixedPart);
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string want;
  };
  // Port 70000 is out of range, but this copy is disabled and so skipped. Only the enabled copy is
  // refused.
  Rule bad_port{"", "0.0.0.0", 70000, "h", 80, false, false, false};
  Rule bad_port_enabled = bad_port;
  bad_port_enabled.enabled = true;
  // In the third case the disabled bad_port is skipped. The blank listen host then fails first,
  // before the later enabled bad port is reached.
  const Case kCases[] = {
      {"invalid port", {bad_port_enabled}, "端口 70000 不合法，范围应为 1-65535"},
      {"second rule invalid",
       {enabledRule("0.0.0.0", 1, "h", 2), enabledRule("0.0.0.0", 3, "a b", 4)},
       "远程地址 \"a b\" 不合法"},
      {"first invalid enabled rule decides",
       {bad_port, enabledRule(" ", 3, "h", 4), bad_port_enabled},
       "本地监听地址不能为空"},
      // A listen address realm cannot read stops every rule, so none is
      // written.
      {"listen host with a port",
       {enabledRule("[::1]:80", 8080, "h", 1)},
       "本地监听地址 \"[::1]:80\" 不合法"},
      {"listen host that is no address",
       {enabledRule("0.0.0.0.0", 1, "h", 2)},
       "本地监听地址 \"0.0.0.0.0\" 不合法"},
      {"listen host with a blank",
       {enabledRule("my host", 1, "h", 2)},
       "本地监听地址 \"my host\" 不合法"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The render file is reset to kFixedPart each case, so finding it unchanged shows nothing was
    // written.
    writeFile(RenderFile(), old);
    Config config = DefaultConfig();
    config.defaults.listen_host = " ";  // an empty listen host takes this and stays blank
    config.rules = c.rules;
    auto text = Render(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text(), c.want);
    // RenderToFile returns the same validation error as Render and leaves no temporary file, as
    // only config.toml remains.
    auto written = RenderToFile(paths_.render, config);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), c.want);
    EXPECT_EQ(readFile(RenderFile()), old);
    EXPECT_EQ(listDir(Path("etc/realm")), std::set<std::string>{"config.toml"});
  }
}

// Rendering onto a directory fails at the rename. The error names the temporary file dir.tmp. with
// its number, and the directory stays the only entry.
TEST_F(RenderTest, WriteFailureIsTheSystemError) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  Config c = DefaultConfig();
  auto written = RenderToFile(Path("dir"), c);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().text().starts_with("rename " + Path("dir.tmp.")))
      << written.error().text();
  EXPECT_TRUE(written.error().text().ends_with(" " + Path("dir") + ": Is a directory"))
      << written.error().text();
  EXPECT_EQ(listDir(root_), std::set<std::string>{"dir"});
}

}  // namespace
}  // namespace portvane::config
