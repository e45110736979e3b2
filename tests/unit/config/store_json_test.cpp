// The store's JSON layout and escaping, and the reading rules.
#include <gtest/gtest.h>

#include <string>

#include "config/store.h"
#include "config/store_internal.h"
#include "config_fixture.h"

namespace portvane::config {
namespace {

// A readable dump of every field, so that a failing comparison shows which
// field differs.
std::string dump(const Config& c) {
  // The booleans are written as adjacent digits. Defaults "10" means tcp on and udp off. A rule's
  // three digits are tcp, udp and enabled.
  std::string out = "version=" + std::to_string(c.version) + " defaults{" + c.defaults.listen_host +
                    "|" + std::to_string(c.defaults.tcp) + std::to_string(c.defaults.udp) + "|" +
                    c.defaults.log_level + "} rules=";
  // "null" keeps an absent list apart from an empty "[]".
  if (!c.rules) return out + "null";
  out += "[";
  for (const Rule& r : *c.rules) {
    out += "{" + r.id + "|" + r.listen_host + "|" + std::to_string(r.listen_port) + "|" +
           r.remote_host + "|" + std::to_string(r.remote_port) + "|" + std::to_string(r.tcp) +
           std::to_string(r.udp) + std::to_string(r.enabled) + "}";
  }
  return out + "]";
}

// The strings are taken by value and moved into the Rule, in its field order.
Rule makeRule(std::string id, std::string lhost, int64_t lport, std::string rhost, int64_t rport,
              bool tcp, bool udp, bool enabled) {
  return Rule{std::move(id), std::move(lhost), lport, std::move(rhost), rport, tcp, udp, enabled};
}

// encodeStore returns the document with no final line feed. The fixture's text ends with one.
TEST(EncodeStore, DefaultStoreIsTheFixedText) {
  // The document itself; Save adds the final line feed.
  EXPECT_EQ(encodeStore(DefaultConfig()) + "\n", testing::kDefaultStore);
}

// encodeStore writes values exactly as given, without normalising: version -3, an empty id, port
// -1 and the largest int64 all appear as they are.
TEST(EncodeStore, RulesAndAbsentList) {
  Config c = DefaultConfig();
  c.version = -3;
  // DefaultConfig has a present, empty rule list, so push_back through rules-> is valid. Its
  // defaults have tcp and udp on, as the expected text shows.
  c.rules->push_back(makeRule("8080", "0.0.0.0", 8080, "192.0.2.10", 80, true, false, true));
  c.rules->push_back(makeRule("", "::", -1, "", 9223372036854775807, false, true, false));
  EXPECT_EQ(encodeStore(c),
            "{\n"
            "  \"version\": -3,\n"
            "  \"defaults\": {\n"
            "    \"listen_host\": \"0.0.0.0\",\n"
            "    \"tcp\": true,\n"
            "    \"udp\": true,\n"
            "    \"log_level\": \"warn\"\n"
            "  },\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"8080\",\n"
            "      \"listen_host\": \"0.0.0.0\",\n"
            "      \"listen_port\": 8080,\n"
            "      \"remote_host\": \"192.0.2.10\",\n"
            "      \"remote_port\": 80,\n"
            "      \"tcp\": true,\n"
            "      \"udp\": false,\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"\",\n"
            "      \"listen_host\": \"::\",\n"
            "      \"listen_port\": -1,\n"
            "      \"remote_host\": \"\",\n"
            "      \"remote_port\": 9223372036854775807,\n"
            "      \"tcp\": false,\n"
            "      \"udp\": true,\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ]\n"
            "}");

  // A default-constructed Config is written untouched: version 0, empty strings and "rules": null.
  // This confirms encodeStore itself does not normalise.
  Config absent;
  EXPECT_EQ(encodeStore(absent),
            "{\n"
            "  \"version\": 0,\n"
            "  \"defaults\": {\n"
            "    \"listen_host\": \"\",\n"
            "    \"tcp\": false,\n"
            "    \"udp\": false,\n"
            "    \"log_level\": \"\"\n"
            "  },\n"
            "  \"rules\": null\n"
            "}");
}

TEST(RulesJson, IndentedFromTheArray) {
  EXPECT_EQ(RulesJson(std::nullopt), "null");
  EXPECT_EQ(RulesJson(std::vector<Rule>{}), "[]");
  std::vector<Rule> rules{makeRule("a<b", "0.0.0.0", 1, "h", 2, true, true, false),
                          makeRule("2", "::1", 2, "x", 3, false, false, true)};
  EXPECT_EQ(RulesJson(rules),
            "[\n"
            "  {\n"
            "    \"id\": \"a\\u003cb\",\n"
            "    \"listen_host\": \"0.0.0.0\",\n"
            "    \"listen_port\": 1,\n"
            "    \"remote_host\": \"h\",\n"
            "    \"remote_port\": 2,\n"
            "    \"tcp\": true,\n"
            "    \"udp\": true,\n"
            "    \"enabled\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"2\",\n"
            "    \"listen_host\": \"::1\",\n"
            "    \"listen_port\": 2,\n"
            "    \"remote_host\": \"x\",\n"
            "    \"remote_port\": 3,\n"
            "    \"tcp\": false,\n"
            "    \"udp\": false,\n"
            "    \"enabled\": true\n"
            "  }\n"
            "]");
}

// How a text is written into the file, and what reading that back gives.
TEST(StoreStrings, EscapedOnWriteAndReadBack) {
  // Each text goes into the log level, the id and both hosts of one rule, so one run checks the
  // defaults and the rule fields together.
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // the JSON string literal in the file
    std::string read;     // the text after reading the file back
  };
  const Case kCases[] = {
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")", "<a&b>"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"other controls", std::string("\x00\x01\x07\x0b\x1f", 5),
       R"("\u0000\u0001\u0007\u000b\u001f")", std::string("\x00\x01\x07\x0b\x1f", 5)},
      {"delete stays raw", "a\x7f", "\"a\x7f\"", "a\x7f"},
      {"line and paragraph separators", "\u2028x\u2029", R"("\u2028x\u2029")", "\u2028x\u2029"},
      {"non-ascii raw", "主机 ü 😀 \u00a0", "\"主机 ü 😀 \u00a0\"", "主机 ü 😀 \u00a0"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")",
       "a\uFFFD"
       "b"},
      {"truncated sequence", "a\xc3", R"("a\ufffd")", "a\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\uFFFD\uFFFD\uFFFD"},
      {"replacement char itself", "\uFFFD", "\"\uFFFD\"", "\uFFFD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = DefaultConfig();
    config.defaults.log_level = c.text;
    config.rules->push_back(makeRule(c.text, c.text, 1, c.text, 2, true, true, true));
    std::string doc = encodeStore(config);
    // The line feed after the log level and the comma after the remote host mark where the literal
    // ends, so a literal that only begins the same way does not match.
    EXPECT_NE(doc.find("\"log_level\": " + c.written + "\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"remote_host\": " + c.written + ",\n"), std::string::npos) << doc;

    // Reading the encoded document back gives the text itself wherever it was valid UTF-8, and
    // U+FFFD where it was not.
    auto back = parseStore(doc);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->defaults.log_level, c.read);
    ASSERT_EQ(back->rules->size(), 1u);
    EXPECT_EQ(back->rules->front(), makeRule(c.read, c.read, 1, c.read, 2, true, true, true));
  }
}

// A number of 400 digits: valid JSON, beyond the range of a double.
const std::string kDigits(400, '7');

// A document is accepted when it is a JSON object or null. Known keys must hold values of the
// right type, while unknown keys may hold anything.
TEST(ParseStore, AcceptedDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // dump() of the result
  };
  // Keys match in any case. Unknown keys are skipped at any depth, even when they carry a known
  // name with the wrong type. For duplicates the last one wins whole: a later defaults object
  // replaces the earlier one instead of merging with it. Null leaves the zero value, and a null
  // rule becomes an all-zero rule.
  const Case kCases[] = {
      {"compact full store",
       R"({"version":1,"defaults":{"listen_host":"0.0.0.0","tcp":true,"udp":false,"log_level":"warn"},)"
       R"("rules":[{"id":"a","listen_host":"::","listen_port":80,"remote_host":"h","remote_port":81,)"
       R"("tcp":true,"udp":false,"enabled":true}]})",
       "version=1 defaults{0.0.0.0|10|warn} rules=[{a|::|80|h|81|101}]"},
      {"white space everywhere", " \r\n\t{ \"version\" :\n 2 } \n\t\r ",
       "version=2 defaults{|00|} rules=null"},
      {"null document", "null", "version=0 defaults{|00|} rules=null"},
      {"empty object", "{}", "version=0 defaults{|00|} rules=null"},
      {"null list", R"({"rules":null})", "version=0 defaults{|00|} rules=null"},
      {"empty list", R"({"rules":[]})", "version=0 defaults{|00|} rules=[]"},
      {"null rule", R"({"rules":[null,{"listen_port":5}]})",
       "version=0 defaults{|00|} rules=[{||0||0|000}{||5||0|000}]"},
      {"null values leave zero",
       R"({"version":null,"defaults":null,"rules":[{"id":null,"listen_port":null,"tcp":null}]})",
       "version=0 defaults{|00|} rules=[{||0||0|000}]"},
      {"keys in another case",
       R"({"Version":3,"DEFAULTS":{"Listen_Host":"h","TCP":true,"Log_Level":"x"},)"
       R"("Rules":[{"ID":"i","Listen_Port":5,"REMOTE_HOST":"r","Remote_Port":6,"Enabled":true}]})",
       "version=3 defaults{h|10|x} rules=[{i||5|r|6|001}]"},
      {"unknown keys at every level",
       R"({"comment":{"a":[1,{"listen_port":"x"}],"b":null},"version":2,)"
       R"("defaults":{"extra":[true,[{}]],"udp":true},)"
       R"("rules":[{"note":{"rules":[]},"listen_port":7,"more":"x"}],"tail":[[[]]]})",
       "version=2 defaults{|01|} rules=[{||7||0|000}]"},
      {"duplicate keys: last wins",
       R"({"version":1,"version":2,"rules":[{"listen_port":1}],"rules":[{"listen_port":2},{}]})",
       "version=2 defaults{|00|} rules=[{||2||0|000}{||0||0|000}]"},
      {"duplicate defaults replace the earlier object",
       R"({"defaults":{"tcp":true},"defaults":{"udp":true}})",
       "version=0 defaults{|01|} rules=null"},
      {"signed 64-bit limits",
       R"({"version":-9223372036854775808,"rules":[{"listen_port":9223372036854775807,"remote_port":-0}]})",
       "version=-9223372036854775808 defaults{|00|} rules=[{||9223372036854775807||0|000}]"},
      {"unknown keys may hold any number",
       R"({"x":1.5,"y":-1e300,"z":99999999999999999999,"version":4})",
       "version=4 defaults{|00|} rules=null"},
      // Numbers beyond the range of a double are only checked for syntax
      // where the store ignores a value; ordinary doubles around them keep
      // their places, and the values read next to them are unchanged.
      {"beyond a double: top level", R"({"x":1e400,"version":2})",
       "version=2 defaults{|00|} rules=null"},
      {"beyond a double: negative", R"({"x":-1e400,"version":2})",
       "version=2 defaults{|00|} rules=null"},
      {"beyond a double: 400 digits", R"({"x":)" + kDigits + R"(,"version":2})",
       "version=2 defaults{|00|} rules=null"},
      {"beyond a double: 400 digits negative", R"({"x":-)" + kDigits + "}",
       "version=0 defaults{|00|} rules=null"},
      {"beyond a double: in defaults", R"({"defaults":{"note":1E+400,"tcp":true,"log_level":"x"}})",
       "version=0 defaults{|10|x} rules=null"},
      {"beyond a double: in a rule",
       R"({"rules":[{"note":1e400,"listen_port":80},{"n":-)" + kDigits + R"(,"udp":true}]})",
       "version=0 defaults{|00|} rules=[{||80||0|000}{||0||0|010}]"},
      {"beyond a double: nested under unknown keys",
       R"({"x":[1,[2e999,{"a":-1e400}]],"y":{"z":[1e400,{"w":[)" + kDigits + R"(]}]},"version":5})",
       "version=5 defaults{|00|} rules=null"},
      {"beyond a double: among ordinary doubles",
       R"({"a":[1.5,1e400,-2.5e-3,0.0],"version":7,"rules":[{"b":1e-400,"c":9e999,"remote_port":443}]})",
       "version=7 defaults{|00|} rules=[{||0||443|000}]"},
      {"beyond a double: number text in strings is text",
       R"({"x":1e400,"defaults":{"log_level":"1e400 \"2e500\" 0.0","listen_host":"-1e400"}})",
       "version=0 defaults{-1e400|00|1e400 \"2e500\" 0.0} rules=null"},
      {"beyond a double: with bad UTF-8 mended first",
       "{\"x\":1e400,\"defaults\":{\"log_level\":\"a\xff\"}}",
       "version=0 defaults{|00|a\uFFFD} rules=null"},
      {"beyond a double: across lines", "{\n  \"x\": 1e400,\n  \"version\": 3\n}\n",
       "version=3 defaults{|00|} rules=null"},
  };
  // Comparing dump output shows every field, so a wrong case names the field that differs.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseStore(c.doc);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(dump(*got), c.want);
  }
}

// Messages name the field path with indices from 0, as in rules[1], and the JSON type that was
// found.
TEST(ParseStore, RefusedDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the whole error text, or "" to require only a failure
  };
  // The NUL messages count bytes from 1. In "{}\0" the NUL is at offset 2 and is reported as byte
  // 3. In the second case the document and its line feed fill 14 bytes, so the NUL is byte 15.
  // Ranges: 9223372036854775808 is one past the int64 maximum and is refused. "-0" reads as 0.
  const Case kCases[] = {
      {"empty file", "", "文件为空"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "文件以字节顺序标记（BOM）开头，不是纯 JSON"},
      {"white space only", " \n", ""},
      {"not json", "version = 1", ""},
      {"text before", "x{}", ""},
      {"text after", "{} x", ""},
      {"second document", "{}{}", ""},
      {"truncated", R"({"rules":[)", ""},
      {"comment", "{} // note", ""},
      // The JSON reader alone stops at a NUL byte as if the input ended there.
      {"NUL after the document", std::string("{}\0", 3),
       "JSON 文档之后有多余的内容：第 3 字节是空字节（NUL）"},
      {"text after a NUL", std::string("{\"version\":1}\n\0{\"version\":2}", 28),
       "JSON 文档之后有多余的内容：第 15 字节是空字节（NUL）"},
      {"NUL inside the document", std::string("{\"version\":1\0}", 14), ""},
      {"NUL in a string", std::string("{\"id\":\"a\0\"}", 11), ""},
      {"raw control character in a string", "{\"id\":\"a\x01\"}", ""},
      {"bad escape", R"({"defaults":{"log_level":"\x41"}})", ""},
      {"invalid byte outside strings", "{\xff}", ""},
      {"port in quotes", R"({"rules":[{"listen_port":"8080"}]})",
       "rules[0].listen_port 应为整数，不能是字符串"},
      {"boolean as 1", R"({"defaults":{"tcp":1}})", "defaults.tcp 应为布尔值，不能是数字"},
      {"rule boolean as string", R"({"rules":[{},{"enabled":"true"}]})",
       "rules[1].enabled 应为布尔值，不能是字符串"},
      {"text as number", R"({"rules":[{"remote_host":5}]})",
       "rules[0].remote_host 应为字符串，不能是数字"},
      {"text as object", R"({"defaults":{"log_level":{}}})",
       "defaults.log_level 应为字符串，不能是对象"},
      {"rule not an object", R"({"rules":[{},5]})", "rules[1] 应为对象，不能是数字"},
      {"rule as a list", R"({"rules":[[]]})", "rules[0] 应为对象，不能是数组"},
      {"rules not a list", R"({"rules":{}})", "rules 应为数组，不能是对象"},
      {"defaults not an object", R"({"defaults":[]})", "defaults 应为对象，不能是数组"},
      {"version as text", R"({"version":"1"})", "version 应为整数，不能是字符串"},
      {"top level list", "[]", "文档顶层应为对象，不能是数组"},
      {"top level string", R"("x")", "文档顶层应为对象，不能是字符串"},
      {"top level number", "1", "文档顶层应为对象，不能是数字"},
      {"fraction", R"({"version":1.0})", "version 应为整数，不能是带小数或指数的数字 1.0"},
      {"exponent", R"({"rules":[{"listen_port":1e3}]})",
       "rules[0].listen_port 应为整数，不能是带小数或指数的数字 1e3"},
      {"above int64", R"({"version":9223372036854775808})",
       "version 的值 9223372036854775808 超出 64 位有符号整数的范围"},
      {"below int64", R"({"version":-9223372036854775809})",
       "version 的值 -9223372036854775809 超出 64 位有符号整数的范围"},
      {"above uint64", R"({"rules":[{"remote_port":99999999999999999999}]})",
       "rules[0].remote_port 的值 99999999999999999999 超出 64 位有符号整数的范围"},
      // In an integer field, a number beyond the range of a double is refused
      // as written, also after ignored ones.
      {"beyond a double: version", R"({"version":1e400})",
       "version 应为整数，不能是带小数或指数的数字 1e400"},
      {"beyond a double: version negative", R"({"version":-1e400})",
       "version 应为整数，不能是带小数或指数的数字 -1e400"},
      {"beyond a double: listen port of 400 digits",
       R"({"rules":[{"listen_port":)" + kDigits + "}]}",
       "rules[0].listen_port 的值 " + kDigits + " 超出 64 位有符号整数的范围"},
      {"beyond a double: after ignored doubles", R"({"x":[1.5,2e400,{"y":0.25}],"version":1E400})",
       "version 应为整数，不能是带小数或指数的数字 1E400"},
      {"beyond a double: second rule after an ignored one",
       R"({"rules":[{"n":1e400,"listen_port":1},{"remote_port":-9e999}]})",
       "rules[1].remote_port 应为整数，不能是带小数或指数的数字 -9e999"},
      {"beyond a double: text field", R"({"rules":[{"remote_host":1e400}]})",
       "rules[0].remote_host 应为字符串，不能是数字"},
      {"beyond a double: top level", "1e400", "文档顶层应为对象，不能是数字"},
      // The reader's own message quotes the file, not what it was given to
      // read the second time.
      {"beyond a double: syntax error next to it", R"({"x":[1e400 x]})",
       "parse error at line 1, column 13: syntax error while parsing array - invalid literal; "
       "last read: '1e400 x'; expected ']'"},
      {"beyond a double: syntax error on the next line", "{\"x\":[-1e400\n x]}",
       "parse error at line 2, column 2: syntax error while parsing array - invalid literal; "
       "last read: '-1e400<U+000A> x'; expected ']'"},
  };
  // An empty want accepts any failure, as long as the message is not empty.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseStore(c.doc);
    // The streamed dump runs only when the assertion fails, that is when parsing succeeded, so
    // *got is valid there.
    ASSERT_FALSE(got.has_value()) << dump(*got);
    EXPECT_FALSE(got.error().text().empty());
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// Byte sequences and escapes that the JSON reader alone would refuse read as
// U+FFFD; everything around them is untouched.
TEST(ParseStore, BrokenTextReadsAsReplacementCharacter) {
  // Each case puts the literal into a fixed document and checks only what the log level reads as.
  struct Case {
    const char* name;
    std::string literal;  // the log level's JSON string literal, quotes included
    std::string want;
  };
  // Each lone surrogate escape becomes one U+FFFD. A high surrogate followed by a full pair
  // replaces only the first escape and keeps the pair. After an escaped backslash, "ud800" is
  // plain text and is not an escape.
  const Case kCases[] = {
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\uFFFD"
       "b"},
      {"truncated sequence before the quote", "\"\xe4\xb8\"", "\uFFFD\uFFFD"},
      {"overlong encoding", "\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"lone high surrogate", R"("a\ud800b")",
       "a\uFFFD"
       "b"},
      {"lone low surrogate", R"("\udc00")", "\uFFFD"},
      {"high surrogate at the end", R"("\uD800")", "\uFFFD"},
      {"high surrogate before a plain escape", R"("\ud800\u0041")",
       "\uFFFD"
       "A"},
      {"two high surrogates then a pair", R"("\ud800\ud83d\ude00")", "\uFFFD😀"},
      {"valid pair", R"("\ud83d\ude00")", "😀"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"escaped quote before a surrogate", R"("\"\udfff")", "\"\uFFFD"},
      {"valid text untouched", "\"主机\"", "主机"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The document also has an invalid byte in listen_host, and a bad key whose value holds a lone
    // low surrogate. Mending those must leave the log level as it would be alone.
    std::string doc = "{\"defaults\":{\"log_level\":" + c.literal +
                      ",\"listen_host\":\"\xff\"},\"\xfe\":\"\\udc00\"}";
    auto got = parseStore(doc);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->defaults.log_level, c.want);
    // The single invalid byte in listen_host reads as one U+FFFD.
    EXPECT_EQ(got->defaults.listen_host, "\uFFFD");
  }
}

}  // namespace
}  // namespace portvane::config
