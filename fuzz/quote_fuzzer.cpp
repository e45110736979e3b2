// Texts of any bytes through the quoting encoders and the terminal text:
// - the message quoting (%q) is valid UTF-8 made of printable characters
//   only, and undoing its escapes gives back the exact input bytes;
// - the TOML string writer gives a string that a TOML parser accepts for any
//   input, and that decodes to the input itself when the input is valid
//   UTF-8 (invalid bytes are written as U+FFFD);
// - terminal text of either strength is valid UTF-8 without a control
//   character; the stronger holds only printable characters and spaces, the
//   weaker leaves valid text without controls unchanged.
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

  using portvane::util::ForTerminal;
  using portvane::util::TerminalEscape;
  auto isControl = [](char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); };
  const std::string controls = ForTerminal(input, TerminalEscape::kControls);
  const std::string nonprintable = ForTerminal(input, TerminalEscape::kNonPrintable);
  for (const std::string* shown : {&controls, &nonprintable}) {
    auto shown_cps = DecodeUtf8(*shown);
    FUZZ_CHECK(shown_cps.has_value(), "terminal text is not valid UTF-8: " + *shown);
    for (char32_t cp : *shown_cps) {
      FUZZ_CHECK(!isControl(cp), "terminal text holds a control character: " + *shown);
      if (shown == &nonprintable) {
        // Printable, or one of the space separators (the tool's white space
        // without the controls and the line and paragraph separators).
        const bool space_separator = portvane::util::IsSpace(cp) && cp != 0x2028 && cp != 0x2029;
        FUZZ_CHECK(portvane::util::IsPrintable(cp) || space_separator,
                   "terminal text holds a non-printable character: " + *shown);
      }
    }
  }
  if (auto in_cps = DecodeUtf8(input)) {
    bool has_control = false;
    for (char32_t cp : *in_cps) has_control |= isControl(cp);
    if (!has_control) FUZZ_CHECK(controls == input, "text without controls changed: " + controls);
  }

  const std::string toml = portvane::config::tomlString(input);
  auto decoded = portvane::fuzz::DecodeTomlBasicString(toml);
  FUZZ_CHECK(decoded.has_value(), "not a valid TOML basic string: " + toml);
  if (DecodeUtf8(input)) FUZZ_CHECK(*decoded == input, "TOML string decodes differently: " + toml);
  return 0;
}
