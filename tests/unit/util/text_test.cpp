/*
 * Unit tests for the UTF-8 text helpers: strict rune decoding and encoding, white-space trimming,
 * printability, quoting, terminal-safe display, lower-casing and case-insensitive comparison. Most
 * tests loop over a const table of cases under SCOPED_TRACE, so a failing expectation names its
 * case. Encoding and decoding are checked against each other. The local utf8 helper then builds
 * the inputs of the Trim tests with AppendUtf8, so those tests also depend on the encoder. No test
 * shares state with another.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace portvane::util {
namespace {

// Encodes one code point into a fresh string, so later tests can build inputs from code points
// instead of hand-written bytes. AppendUtf8 appends to whatever out holds, which here is nothing.
std::string utf8(char32_t cp) {
  std::string out;
  AppendUtf8(out, cp);
  return out;
}

TEST(TextTest, DecodeRuneIsStrict) {
  struct Case {
    const char* name;
    std::string input;
    char32_t cp;
    size_t len;
    bool valid;
  };
  // Every invalid row expects cp U+FFFD and len 1, because the decoder consumes only the lead byte
  // and a caller resumes at the next byte. For example, "truncated" holds two bytes of a
  // three-byte sequence, yet only one byte is consumed. The valid rows cover each length, the
  // largest code point and the last code point before the surrogate range.
  const Case kCases[] = {
      {"ascii", "a", U'a', 1, true},
      {"nul", std::string(1, '\0'), 0, 1, true},
      {"two bytes", "\xc2\xa0", 0xA0, 2, true},
      {"three bytes", "\xe4\xb8\xad", 0x4E2D, 3, true},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3, true},
      {"overlong two", "\xc0\xaf", 0xFFFD, 1, false},
      {"overlong two C1", "\xc1\xbf", 0xFFFD, 1, false},
      {"overlong three", "\xe0\x80\xaf", 0xFFFD, 1, false},
      {"overlong four", "\xf0\x80\x80\xaf", 0xFFFD, 1, false},
      {"surrogate", "\xed\xa0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"F5 lead", "\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"lone continuation", "\x80", 0xFFFD, 1, false},
      {"truncated", "\xe4\xb8", 0xFFFD, 1, false},
      {"bad continuation", "\xe4\x41\xad", 0xFFFD, 1, false},
      {"FF", "\xff", 0xFFFD, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the rune at offset 0 is checked.
    Rune r = DecodeRune(c.input, 0);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.len, c.len);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(TextTest, AppendUtf8RoundTrips) {
  // The values sit on both sides of each UTF-8 length boundary (0x7F/0x80, 0x7FF/0x800,
  // 0xFFFF/0x10000), plus NUL and the largest code point. An encoder that picks the wrong length
  // fails here. Surrogates are left out because the decoder rejects them.
  for (char32_t cp : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string s = utf8(cp);
    Rune r = DecodeRune(s, 0);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.cp, cp);
    // Comparing len with the whole string size shows that exactly one rune was written, with no
    // extra bytes.
    EXPECT_EQ(r.len, s.size());
  }
}

// GCC 12 at -O3 falsely reports overlap (-Wrestrict) in the inlined `"a" + std::string`.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

TEST(TextTest, TrimRemovesEveryListedSpace) {
  // The set spans the ASCII controls, NEL, no-break spaces, the U+2000 block, the line and
  // paragraph separators and the ideographic space.
  const char32_t kSpaces[] = {U' ',   U'\t',  U'\n',  U'\v',  U'\f',  U'\r',  0x0085,
                              0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                              0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                              0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : kSpaces) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(IsSpace(cp));
    // The doubled leading space shows that Trim strips whole runs at the edges. The space between
    // a and b shows that interior spaces stay.
    std::string s = utf8(cp) + utf8(cp) + "a" + utf8(cp) + "b" + utf8(cp);
    EXPECT_EQ(Trim(s), "a" + utf8(cp) + "b");
  }
}

TEST(TextTest, TrimKeepsOtherCharacters) {
  // Zero-width space, word joiner, BOM, Mongolian vowel separator, NUL and
  // the file/group separators are not white space here.
  const char32_t kKept[] = {0x200B, 0x2060, 0xFEFF, 0x180E, 0x0000, 0x001C, 0x001F, 0x200C};
  for (char32_t cp : kKept) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_FALSE(IsSpace(cp));
    // ASCII spaces surround each kept character, so Trim must stop at it on both sides instead of
    // stripping it.
    std::string s = " " + utf8(cp) + "x" + utf8(cp) + " ";
    EXPECT_EQ(Trim(s), utf8(cp) + "x" + utf8(cp));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(TextTest, TrimEdges) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Each case runs through both Trim and TrimView, so the owning and view forms must agree,
  // including on empty input and on input that is all space.
  const Case kCases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  80 ", "80"},
      {"a b", "a b"},
      {"\xe3\x80\x80中文\xe3\x80\x80", "中文"},
      // An invalid byte is not white space and stops the trim on both sides.
      {" \xff ", "\xff"},
      // A continuation byte before a trailing space must not be read as the
      // end of a space sequence.
      {"x\x80 ", "x\x80"},
      // The last bytes of U+3000 alone are not a space.
      {"x\x80\x80", "x\x80\x80"},
      {"\xc2\xa0", ""},
  };
  for (const auto& c : kCases) {
    // Quote makes invalid bytes and controls in the trace readable.
    SCOPED_TRACE(Quote(c.input));
    EXPECT_EQ(Trim(c.input), c.want);
    EXPECT_EQ(TrimView(c.input), c.want);
  }
}

TEST(TextTest, IsPrintable) {
  struct Case {
    char32_t cp;
    bool want;
  };
  // The trailing comments give each row's Unicode general category. Letters, marks, numbers,
  // punctuation and symbols are printable. Separators, controls, format, private-use, surrogate
  // and unassigned code points are not, and neither is 0x110000, which is past the Unicode range.
  // Only U+0020 among the spaces counts as printable.
  const Case kCases[] = {
      {U'a', true},     {U' ', true},      {U'~', true},      {0x4E2D, true},   // Lo
      {0x0301, true},   {0x00E9, true},    {U'5', true},      {0x00BD, true},   // Mn, Ll, Nd, No
      {0x3002, true},   {0x20AC, true},    {0x1F600, true},   {0xFFFD, true},   // Po, Sc, So
      {0x00A0, false},  {0x3000, false},   {0x2028, false},   {0x2029, false},  // Zs, Zl, Zp
      {U'\n', false},   {0x7F, false},     {0x85, false},     {0x200B, false},  // Cc, Cf
      {0xFEFF, false},  {0xE000, false},   {0xD800, false},   {0x0378, false},  // Cf, Co, Cs, Cn
      {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(IsPrintable(c.cp), c.want);
  }
}

TEST(TextTest, Quote) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "warn", R"("warn")"},
      {"blanks kept", " x ", R"(" x ")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"port with tab", "8\t0", R"("8\t0")"},
      {"other controls", std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"format character", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"astral format character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"astral private use", "\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      {"CJK unchanged", "中文规则，。", "\"中文规则，。\""},
      {"emoji unchanged", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"combining mark unchanged", "e\xcc\x81", "\"e\xcc\x81\""},
      {"replacement character unchanged", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"each byte of a truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

// Display text: what a terminal would act on never reaches it raw, and
// everything an operator should read stays as it is.
TEST(TextTest, ForTerminal) {
  struct Case {
    const char* name;
    std::string input;
    std::string controls;      // TerminalEscape::kControls
    std::string nonprintable;  // TerminalEscape::kNonPrintable
  };
  // Each row gives the expected output for both modes. kControls escapes only C0 and C1 controls,
  // DEL and undecodable bytes, using Quote's escape forms but adding no quotes. kNonPrintable also
  // escapes format, line separator, unassigned, private-use and tag code points. Both modes keep
  // U+3000 and U+00A0 raw even though IsPrintable rejects them.
  const Case kCases[] = {
      {"empty", "", "", ""},
      {"plain", "0.0.0.0:8080 users:((\"realm\",pid=7))", "0.0.0.0:8080 users:((\"realm\",pid=7))",
       "0.0.0.0:8080 users:((\"realm\",pid=7))"},
      {"Chinese and its spaces", "中文\u3000规则，。 \u00a0x", "中文\u3000规则，。 \u00a0x",
       "中文\u3000规则，。 \u00a0x"},
      {"emoji and combining mark", "😀e\u0301", "😀e\u0301", "😀e\u0301"},
      // No quotes around the text, so quote and backslash need no escape; a
      // text that looks like an escape is shown as it is.
      {"quote and backslash", "a\"b\\x1b", "a\"b\\x1b", "a\"b\\x1b"},
      {"terminal sequence", "\x1b[2J\x1b]0;t\x07x", R"(\x1b[2J\x1b]0;t\ax)",
       R"(\x1b[2J\x1b]0;t\ax)"},
      {"named controls", "a\tb\nc\rd\be\f\v", R"(a\tb\nc\rd\be\f\v)", R"(a\tb\nc\rd\be\f\v)"},
      {"NUL and DEL", std::string("\0\x7f", 2), R"(\x00\x7f)", R"(\x00\x7f)"},
      {"C1 controls", "\u0085\u009b[1m", R"(\u0085\u009b[1m)", R"(\u0085\u009b[1m)"},
      {"invalid byte that is CSI in Latin-1",
       "a\x9b"
       "1m",
       R"(a\x9b1m)", R"(a\x9b1m)"},
      {"truncated sequence", "\xe4\xb8", R"(\xe4\xb8)", R"(\xe4\xb8)"},
      {"encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", R"(\xed\xa0\x80)"},
      // The rest is escaped only in text from other programs.
      {"bidirectional override", "abc\u202ecba", "abc\u202ecba", R"(abc\u202ecba)"},
      {"zero-width and format characters", "a\u200bb\u00adc\ufeff", "a\u200bb\u00adc\ufeff",
       R"(a\u200bb\u00adc\ufeff)"},
      {"line separator", "a\u2028b", "a\u2028b", R"(a\u2028b)"},
      {"unassigned", "\xcd\xb8", "\xcd\xb8", R"(\u0378)"},
      {"private use", "\xee\x80\x80", "\xee\x80\x80", R"(\ue000)"},
      {"astral tag character", "\xf3\xa0\x80\x81", "\xf3\xa0\x80\x81", R"(\U000e0001)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForTerminal(c.input, TerminalEscape::kControls), c.controls);
    // The same input is checked under both modes, so every row pins both outputs.
    EXPECT_EQ(ForTerminal(c.input, TerminalEscape::kNonPrintable), c.nonprintable);
  }
}

TEST(TextTest, ToLower) {
  struct Case {
    std::string input;
    std::string want;
  };
  // ToLower maps non-ASCII letters such as Ä and Σ as well as ASCII. It leaves uncased CJK alone
  // and passes an invalid byte through unchanged rather than as U+FFFD. Capital sigma becomes σ in
  // every position, so no final-sigma rule applies.
  const Case kCases[] = {
      {"Listen_Port", "listen_port"},
      {"ABC-123", "abc-123"},
      {"ÄÖÜ", "äöü"},
      {"ΣΑΣ", "σασ"},
      {"中文", "中文"},
      {"A\xffZ", "a\xffz"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ToLower(c.input), c.want);
  }
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Folding is simple and one-to-one: the Kelvin sign matches k and long s matches S, but ß never
  // expands to ss. Invalid bytes compare by value, so an invalid byte matches only the same byte.
  // It matches neither a different invalid byte nor an encoded U+FFFD.
  const Case kCases[] = {
      {"Listen_Port", "listen_port", true},
      {"LISTEN_PORT", "listen_port", true},
      {"listen_port", "listen_port", true},
      {"listen_port", "listen_por", false},
      {"listen_port", "listen-port", false},
      {"", "", true},
      {"", "a", false},
      {"Straße", "STRASSE", false},  // simple folding only: ß is not "ss"
      {"ÄB", "äb", true},
      {"\xe2\x84\xaa", "k", true},     // Kelvin sign
      {"\xc5\xbf", "S", true},         // long s
      {"\xcf\x82", "\xce\xa3", true},  // final sigma and capital sigma
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"a\xff", "a\xef\xbf\xbd", false},  // an invalid byte is not U+FFFD
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace portvane::util
