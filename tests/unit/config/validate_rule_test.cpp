// Ports, hosts, log levels, control characters and whole rules: what passes
// and the exact refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/validate.h"

namespace portvane::config {
namespace {

// "" for success, else the error text.
template <class R>
std::string outcome(const R& result) {
  // Folding both outcomes into one string lets each case table hold success and refusal in one
  // column: success compares equal to "", and a refusal compares to its exact message.
  return result.has_value() ? "" : result.error().text();
}

// The limits 1 and 65535 pass while 0 and 65536 fail, and the int64 minimum shows that the message
// prints the value in full as given.
TEST(ValidatePort, Range) {
  struct Case {
    int64_t port;
    std::string want;
  };
  const Case kCases[] = {
      {1, ""},
      {80, ""},
      {65535, ""},
      {0, "端口 0 不合法，范围应为 1-65535"},
      {65536, "端口 65536 不合法，范围应为 1-65535"},
      {-1, "端口 -1 不合法，范围应为 1-65535"},
      {std::numeric_limits<int64_t>::min(), "端口 -9223372036854775808 不合法，范围应为 1-65535"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(outcome(ValidatePort(c.port)), c.want);
  }
}

TEST(ValidateRemoteHost, Cases) {
  struct Case {
    const char* name;
    std::string host;
    std::string want;
  };
  const Case kCases[] = {
      {"address with spaces around", " 192.0.2.7 ", ""},
      {"bracketed ipv6", "[2001:db8::1]", ""},
      {"bare ipv6", "2001:db8::1", ""},
      {"non-ascii name", "例子.测试", ""},
      {"inner vertical tab", "a\vb", ""},
      {"inner form feed", "a\fb", ""},
      {"inner no-break space", "a\u00a0b", ""},
      {"other controls pass",
       "a\x01"
       "b",
       ""},
      {"empty", "", "远程地址不能为空"},
      {"spaces", "   ", "远程地址不能为空"},
      {"ideographic space", "\u3000", "远程地址不能为空"},
      {"mixed white space", "\t\r\n\v\f\u0085\u2028", "远程地址不能为空"},
      {"scheme", "http://example.org", "远程地址 \"http://example.org\" 不合法"},
      {"path, trimmed in the message", "  a/b\t", "远程地址 \"a/b\" 不合法"},
      {"inner space", "a b", "远程地址 \"a b\" 不合法"},
      {"inner tab", "a\tb", "远程地址 \"a\\tb\" 不合法"},
      {"inner carriage return", "a\rb", "远程地址 \"a\\rb\" 不合法"},
      {"inner line feed", "a\nb", "远程地址 \"a\\nb\" 不合法"},
      {"quoted form of the rest", "\"x\x01\x7f\u00a0/\xff",
       "远程地址 \"\\\"x\\x01\\x7f\\u00a0/\\xff\" 不合法"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ValidateRemoteHost(c.host)), c.want);
  }
}

TEST(ValidateRule, ChecksInOrder) {
  const Rule good{"x", "0.0.0.0", 8080, "example.org", 80, false, false, false};
  struct Case {
    const char* name;
    Rule rule;
    std::string want;
  };
  // Each case copies the valid rule and applies one change, so only the fields a case sets can
  // fail.
  auto with = [&](auto change) {
    Rule r = good;
    change(r);
    return r;
  };
  const Case kCases[] = {
      {"valid, disabled and without id", good, ""},
      {"listen host with inner space", with([](Rule& r) { r.listen_host = "a b"; }),
       "本地监听地址 \"a b\" 不合法"},
      {"bad listen port first", with([](Rule& r) {
         // All four fields are broken here, yet only the listen port is reported. The checks stop
         // at the first failure, in the order listen port, remote port, remote host, listen host.
         r.listen_port = 0;
         r.remote_port = 70000;
         r.remote_host = "a b";
         r.listen_host = "";
       }),
       "端口 0 不合法，范围应为 1-65535"},
      {"then the remote port", with([](Rule& r) {
         // The remote host and listen host are also empty, but the remote port 70000 wins because
         // it is checked earlier.
         r.remote_port = 70000;
         r.remote_host = "";
         r.listen_host = "";
       }),
       "端口 70000 不合法，范围应为 1-65535"},
      {"then the remote host", with([](Rule& r) {
         // The listen host stays empty, so "a/b" shows that the remote host is checked before it.
         r.remote_host = "a/b";
         r.listen_host = "";
       }),
       "远程地址 \"a/b\" 不合法"},
      {"then the listen host", with([](Rule& r) { r.listen_host = "\t\t"; }),
       "本地监听地址不能为空"},
      {"empty listen host", with([](Rule& r) { r.listen_host = ""; }), "本地监听地址不能为空"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ValidateRule(c.rule)), c.want);
  }
}

// What realm can bind, judged without a look-up: the rendering runs this on
// every enabled rule, so a stored host that realm would refuse (and stop
// every rule for) never reaches it.
TEST(ValidateListenHost, Cases) {
  struct Case {
    std::string host;
    std::string want;
  };
  // Unlike the remote host, non-ASCII names are refused here, and so are ports, short IPv4 forms
  // like 127.1, the octet 256, underscores, a leading hyphen, an empty label, an empty zone and a
  // 64-character label. Bracketed or bare IPv6 with a zone, a trailing dot and punycode labels
  // pass.
  const Case kCases[] = {
      {"0.0.0.0", ""},
      {"127.0.0.1", ""},
      {"::", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"[fe80::1%eth0]", ""},
      {" 0.0.0.0\t", ""},
      {"localhost", ""},
      {"relay-1.example.org", ""},
      {"relay-1.example.org.", ""},
      {"xn--fsqu00a.xn--0zwm56d", ""},
      {"", "本地监听地址不能为空"},
      {" \u3000", "本地监听地址不能为空"},
      {"127.0.0.1:9000", "本地监听地址 \"127.0.0.1:9000\" 不合法"},
      {"[::1]:80", "本地监听地址 \"[::1]:80\" 不合法"},
      {"0.0.0.0.0", "本地监听地址 \"0.0.0.0.0\" 不合法"},
      {"127.1", "本地监听地址 \"127.1\" 不合法"},
      {"256.0.0.1", "本地监听地址 \"256.0.0.1\" 不合法"},
      {"my host", "本地监听地址 \"my host\" 不合法"},
      {"-x", "本地监听地址 \"-x\" 不合法"},
      {"a..b", "本地监听地址 \"a..b\" 不合法"},
      {"under_score.example", "本地监听地址 \"under_score.example\" 不合法"},
      {"例子.测试", "本地监听地址 \"例子.测试\" 不合法"},
      {"host\x1b[31m", "本地监听地址 \"host\\x1b[31m\" 不合法"},
      {"fe80::1%", "本地监听地址 \"fe80::1%\" 不合法"},
      {std::string(64, 'a') + ".example",
       "本地监听地址 \"" + std::string(64, 'a') + ".example\" 不合法"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(outcome(ValidateListenHost(c.host)), c.want);
  }
}

// add's check: the syntax, then the system resolver with the port, as realm
// resolves its listen address. Literals and localhost resolve without any
// name server.
TEST(ValidateListenAddress, ResolvesWithThePort) {
  EXPECT_EQ(outcome(ValidateListenAddress("127.0.0.1", 80)), "");
  EXPECT_EQ(outcome(ValidateListenAddress("[::1]", 80)), "");
  EXPECT_EQ(outcome(ValidateListenAddress("localhost", 65535)), "");
  // A syntax failure gives the plain "不合法" message, and the resolver is not asked.
  EXPECT_EQ(outcome(ValidateListenAddress("127.0.0.1:9000", 80)),
            "本地监听地址 \"127.0.0.1:9000\" 不合法");
  // A zone naming no interface passes the syntax but not the resolver.
  std::string unresolved = outcome(ValidateListenAddress("fe80::1%no-such-if0", 80));
  // Only the prefix is compared, because the resolver's own text follows the colon.
  EXPECT_TRUE(unresolved.starts_with("本地监听地址 \"fe80::1%no-such-if0\" 无法解析："))
      << unresolved;
}

TEST(ValidateLogLevel, OnlyRealmsSix) {
  for (const char* level : {"off", "error", "warn", "info", "debug", "trace"}) {
    EXPECT_EQ(outcome(ValidateLogLevel(level)), "") << level;
  }
  // The comparison is case-sensitive, so "Info" is refused even though "info" passes.
  EXPECT_EQ(outcome(ValidateLogLevel("Info")),
            "日志级别 \"Info\" 不合法，应为 off、error、warn、info、debug 或 trace");
}

TEST(ValidateNoControls, Cases) {
  struct Case {
    std::string value;
    std::string want;
  };
  // C0 controls, DEL and C1 controls encoded as UTF-8 (U+009B, U+0085) are refused. Ideographic
  // space and non-ASCII letters pass.
  const Case kCases[] = {
      {"example.org", ""},
      {"例子.测试 ok\u3000", ""},
      {"a\x1b[2Jb", "远程地址 \"a\\x1b[2Jb\" 含有控制字符"},
      {"a\tb", "远程地址 \"a\\tb\" 含有控制字符"},
      {"a\x7f", "远程地址 \"a\\x7f\" 含有控制字符"},
      {"a\u009bb", "远程地址 \"a\\u009bb\" 含有控制字符"},
      {"a\u0085", "远程地址 \"a\\u0085\" 含有控制字符"},
      // A lone byte that is not UTF-8 is no control character.
      {"a\x9b", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // The first argument is the label that starts the message, and the value follows it quoted and
    // escaped.
    EXPECT_EQ(outcome(ValidateNoControls("远程地址", c.value)), c.want);
  }
}

}  // namespace
}  // namespace portvane::config
