// Ports, remote hosts and whole rules: what passes and the exact refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/render.h"

namespace portvane::config {
namespace {

// "" for success, else the error text.
template <class R>
std::string outcome(const R& result) {
  return result.has_value() ? "" : result.error().text();
}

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
  auto with = [&](auto change) {
    Rule r = good;
    change(r);
    return r;
  };
  const Case kCases[] = {
      {"valid, disabled and without id", good, ""},
      {"listen host with inner space", with([](Rule& r) { r.listen_host = "a b"; }), ""},
      {"bad listen port first", with([](Rule& r) {
         r.listen_port = 0;
         r.remote_port = 70000;
         r.remote_host = "a b";
         r.listen_host = "";
       }),
       "端口 0 不合法，范围应为 1-65535"},
      {"then the remote port", with([](Rule& r) {
         r.remote_port = 70000;
         r.remote_host = "";
         r.listen_host = "";
       }),
       "端口 70000 不合法，范围应为 1-65535"},
      {"then the remote host", with([](Rule& r) {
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

}  // namespace
}  // namespace portvane::config
