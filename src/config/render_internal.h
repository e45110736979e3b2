// Module-private formatting helpers of the rendering, shared with tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace portvane::config {

// The host without the brackets of "[::1]": the first "[" goes when a "]"
// follows somewhere, then a final "]".
std::string_view unbracketHost(std::string_view host);
// "host:port", IPv6 hosts bracketed, the host trimmed and unbracketed first.
std::string hostPort(std::string_view host, int64_t port);
// A TOML basic string: printable text unchanged, \" \\ \b \t \n \f \r, other
// controls as \u00XX, other non-printables as \uXXXX/\UXXXXXXXX, invalid
// bytes as U+FFFD.
std::string tomlString(std::string_view text);

}  // namespace portvane::config
