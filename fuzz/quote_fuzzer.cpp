// Texts of any bytes through the two quoting encoders:
// - the message quoting (%q) is valid UTF-8 made of printable characters
//   only, and undoing its escapes gives back the exact input bytes;
// - the TOML string writer gives a string that a TOML parser accepts for any
//   input, and that decodes to the input itself when the input is valid
//   UTF-8 (invalid bytes are written as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/render_internal.h"
#include "fuzz_check.h"
#include "text_oracles.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using portvane::fuzz::DecodeUtf8;

  const std::string quoted = portvane::util::Quote(input);
  auto cps = DecodeUtf8(quoted);
  FUZZ_CHECK(cps.has_value(), "quoted form is not valid UTF-8: " + quoted);
  for (char32_t cp : *cps) {
    const bool printable_ascii = cp >= 0x20 && cp < 0x7F;
    FUZZ_CHECK(printable_ascii || (cp >= 0x80 && portvane::util::IsPrintable(cp)),
               "quoted form holds a non-printable character: " + quoted);
  }
  auto unquoted = portvane::fuzz::Unquote(quoted);
  FUZZ_CHECK(unquoted.has_value(), "quoted form does not unquote: " + quoted);
  FUZZ_CHECK(*unquoted == input, "quoted form unquotes to other bytes: " + quoted);

  const std::string toml = portvane::config::tomlString(input);
  auto decoded = portvane::fuzz::DecodeTomlBasicString(toml);
  FUZZ_CHECK(decoded.has_value(), "not a valid TOML basic string: " + toml);
  if (DecodeUtf8(input)) FUZZ_CHECK(*decoded == input, "TOML string decodes differently: " + toml);
  return 0;
}
