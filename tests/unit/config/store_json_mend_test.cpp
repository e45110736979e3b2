// The mending pass before the JSON reader at every position within the
// eight-byte steps of its fast scan: whether a byte is inside a string
// depends on every quote passed in bulk.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/store_internal.h"

namespace portvane::config {
namespace {

TEST(MendJsonStringsTest, InvalidByteAfterAnyRunOfPlainBytes) {
  for (size_t run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const std::string plain(run, 'a');
    // Inside a string: replaced, wherever the run ends.
    EXPECT_EQ(mendJsonStrings("[\"" + plain + "\xff" + "bcdefghijk\"]"),
              "[\"" + plain + "\xEF\xBF\xBD" + "bcdefghijk\"]");
    // After a closed string: left for the reader to refuse.
    EXPECT_EQ(mendJsonStrings("[\"" + plain + "\", \xff 1234567890]"), std::nullopt);
    // A lone surrogate escape the same way.
    EXPECT_EQ(mendJsonStrings("{\"" + plain + "\": \"x\\udc00 12345678\"}"),
              "{\"" + plain + "\": \"x\\ufffd 12345678\"}");
  }
}

TEST(MendJsonStringsTest, QuotesPassedInBulkDecideInsideOrOutside) {
  struct Case {
    const char* label;
    std::string in;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"four quotes in one step, then inside", "{\"a\":\"b\",\"c\xff\"}",
       "{\"a\":\"b\",\"c\xEF\xBF\xBD\"}"},
      {"three quotes in one step, then outside", "{\"a\":\"bcdef\" \xff}", std::nullopt},
      {"escaped quote keeps the string open", "[\"abcdefgh\\\"ijklmnop\xff\"]",
       "[\"abcdefgh\\\"ijklmnop\xEF\xBF\xBD\"]"},
      {"escaped backslash before the closing quote", "[\"abcdefgh\\\\\", \"12345678\xff\"]",
       "[\"abcdefgh\\\\\", \"12345678\xEF\xBF\xBD\"]"},
      {"valid UTF-8 then invalid in the same string", "[\"中文abcdefghij\xfe\"]",
       "[\"中文abcdefghij\xEF\xBF\xBD\"]"},
      {"plain ASCII only", std::string(1000, ' ') + "{\"a\": \"b\"}", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mendJsonStrings(c.in), c.want);
  }
}

}  // namespace
}  // namespace portvane::config
