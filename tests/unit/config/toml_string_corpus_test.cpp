// realm's configuration is read by a real TOML parser, so the TOML string
// writer is checked against one: Python's tomllib decodes a few hundred
// generated texts written by tomlString back to themselves. The same run
// checks the small TOML string decoder that the fuzzer uses in place of
// Python (fuzz/text_oracles.h): on every document, valid or broken, it must
// agree with tomllib.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../fuzz/text_oracles.h"
#include "config/render_internal.h"

namespace portvane::config {
namespace {

// Reads documents framed as "<length>\n<bytes>" from standard input and
// prints, per document, the JSON text of its value v, or null when tomllib
// refuses the document (invalid UTF-8 included).
constexpr char kDecoder[] = R"py(
import io, json, sys, tomllib
data = sys.stdin.buffer.read()
pos = 0
while pos < len(data):
    nl = data.index(b"\n", pos)
    size = int(data[pos:nl])
    doc = data[nl + 1:nl + 1 + size]
    pos = nl + 1 + size
    try:
        print(json.dumps(tomllib.load(io.BytesIO(doc))["v"]))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        print("null")
)py";

// Code points that exercise every branch of the writer: plain and escaped
// ASCII, C0 and C1 controls, spaces and format characters that are not
// printable, combining marks, private use, non-characters, and characters
// beyond U+FFFF that need \U.
const char32_t kInteresting[] = {
    U'a',   U'Z',   U'0',   U' ',    U'"',    U'\\',   U'\'',   U'#',    U'=',   U'[',
    U']',   0x00,   0x01,   U'\b',   U'\t',   U'\n',   0x0B,    U'\f',   U'\r',  0x1B,
    0x1F,   0x7F,   0x80,   0x85,    0x9F,    0xA0,    0xAD,    0xE9,    0x0301, 0x0378,
    0x200B, 0x200D, 0x2028, 0x2029,  0x202E,  0x3000,  0x4F8B,  0xD7FF,  0xE000, 0xFEFF,
    0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1F600, 0xE0001, 0xF0000, 0x10FFFF};

std::string randomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<size_t> pick(0, std::size(kInteresting) - 1);
  std::uniform_int_distribution<char32_t> any(0, 0x10FFFF);
  std::bernoulli_distribution from_table(0.7);
  std::string text;
  for (int n = length(rng); n > 0; --n) {
    char32_t cp = from_table(rng) ? kInteresting[pick(rng)] : any(rng);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // not a scalar value
    fuzz::EncodeUtf8(text, cp);
  }
  return text;
}

// One tomllib run over all documents; one entry per document.
std::vector<std::optional<std::string>> decodeWithTomllib(const std::vector<std::string>& docs) {
  const std::string dir = ::testing::TempDir() + "toml-corpus-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string input = dir + "/docs";
  const std::string script = dir + "/decode.py";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& d : docs) out << d.size() << '\n' << d;
    std::ofstream(script) << kDecoder;
  }
  const std::string command = "/usr/bin/python3 " + script + " < " + input;
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  } else {
    ADD_FAILURE() << "popen " << command;
  }
  std::filesystem::remove_all(dir);

  std::vector<std::optional<std::string>> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_string()) {
      values.emplace_back(value.get<std::string>());
    } else {
      EXPECT_TRUE(value.is_null()) << line;
      values.emplace_back(std::nullopt);
    }
  }
  return values;
}

std::string document(std::string_view toml_string) {
  return "v = " + std::string(toml_string) + "\n";
}

TEST(TomlStringCorpus, TomllibAndTheFuzzDecoderReadTheWriterBack) {
  std::mt19937 rng(20240917);
  std::vector<std::string> texts;
  for (char32_t cp : kInteresting) {
    texts.emplace_back();
    fuzz::EncodeUtf8(texts.back(), cp);
  }
  while (texts.size() < 400) texts.push_back(randomText(rng));

  std::vector<std::string> docs;
  for (const auto& t : texts) docs.push_back(document(tomlString(t)));
  auto parsed = decodeWithTomllib(docs);
  ASSERT_EQ(parsed.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(docs[i]);
    ASSERT_TRUE(parsed[i].has_value()) << "tomllib refused the writer's output";
    EXPECT_EQ(*parsed[i], texts[i]);
    EXPECT_EQ(fuzz::DecodeTomlBasicString(tomlString(texts[i])), texts[i]);
  }
}

TEST(TomlStringCorpus, FuzzDecoderAgreesWithTomllibOnOtherForms) {
  // Forms the writer never produces, valid and broken, so that the fuzzer's
  // decoder is known to refuse exactly what a real parser refuses.
  const std::string kStrings[] = {
      "\"\"",
      "\"plain\"",
      "\"tab\there\"",          // a raw tab is allowed
      "\"\xC2\x85 \xC2\xA0\"",  // raw C1 control and no-break space
      "\"\\u00E9\\u00e9\"",     // either letter case
      "\"\\U0001F600\\U0010FFFF\"",
      "\"\\uFFFE\"",
      "\"a\x01"
      "b\"",        // raw control
      "\"a\x7F\"",  // raw DEL
      "\"a\nb\"",   // raw line feed
      "\"a\rb\"",   // raw carriage return
      "\"\\x41\"",  // not a TOML escape
      "\"\\e\"",
      "\"\\a\"",
      "\"\\v\"",
      "\"\\'\"",
      "\"\\uD800\"",  // surrogate
      "\"\\uDFFF\"",
      "\"\\U00110000\"",  // beyond Unicode
      "\"\\u12\"",        // too short
      "\"\\u12G4\"",
      "\"\\U0001F60\"",
      "\"a\"b\"",              // quote inside
      "\"abc",                 // unterminated
      "\"abc\\\"",             // the last quote escaped
      "\"\xFF\"",              // invalid UTF-8
      "\"\xED\xA0\x80\"",      // an encoded surrogate
      "\"\xC0\xAF\"",          // overlong
      "\"\xE4\xBE\"",          // truncated
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
  };
  std::vector<std::string> docs;
  for (const auto& s : kStrings) docs.push_back(document(s));
  auto parsed = decodeWithTomllib(docs);
  ASSERT_EQ(parsed.size(), std::size(kStrings));
  size_t refused = 0;
  for (size_t i = 0; i < std::size(kStrings); ++i) {
    SCOPED_TRACE(docs[i]);
    EXPECT_EQ(fuzz::DecodeTomlBasicString(kStrings[i]), parsed[i]);
    if (!parsed[i]) ++refused;
  }
  // Both kinds are really present, so agreement means something.
  EXPECT_GT(refused, 10u);
  EXPECT_LT(refused, std::size(kStrings) - 5);
}

}  // namespace
}  // namespace portvane::config
