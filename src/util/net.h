// Port occupancy probe over the host's socket listing programs, and the
// resolver check of a listen address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/runner.h"

namespace portvane::util {

struct PortUsage {
  bool in_use = false;             // exactly when lines is not empty
  std::vector<std::string> lines;  // trimmed listing lines, in listing order
};

// Asks ss (-lntup, then -lnu), else netstat (-lntup), whether the port is in use.
PortUsage CheckPortUsage(Runner& runner, int64_t port);

// The lines joined by "\n", without a final line feed, each made safe for a
// terminal: the lines come from another program and carry process names that
// any local user chooses.
std::string FormatPortUsage(const std::vector<std::string>& lines);

// The lines of a listing whose local-address column mentions the port (the
// whole-number test and the colon test, both on that column only, so that a
// process name cannot make a port look busy). The column is found by the
// header's "Local"; without a header, it is the first field holding a colon.
std::vector<std::string> MatchPortLines(int64_t port, std::string_view listing);

// Success when the system resolver accepts `host` (unbracketed) with `port`,
// as realm resolves its listen address; else the resolver's description.
Result<> ResolveHostPort(std::string_view host, int64_t port);

}  // namespace portvane::util
