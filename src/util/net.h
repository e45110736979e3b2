// Port occupancy probe over the host's socket listing programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::util {

struct PortUsage {
  bool in_use = false;             // exactly when lines is not empty
  std::vector<std::string> lines;  // trimmed listing lines, in listing order
};

// Asks ss (-lntup, then -lnu), else netstat (-lntup), whether the port is in use.
PortUsage CheckPortUsage(int64_t port);

// The lines joined by "\n", without a final line feed.
std::string FormatPortUsage(const std::vector<std::string>& lines);

// The lines of a listing that mention the port (whole-number test and colon
// test); exposed for tests of the matching rules.
std::vector<std::string> MatchPortLines(int64_t port, std::string_view listing);

}  // namespace portvane::util
