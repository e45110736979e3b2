// Port occupancy probe: runs ss or netstat and keeps the listing lines that
// mention the port.
#include "util/net.h"

#include <string>

#include "util/exec.h"
#include "util/text.h"

namespace portvane::util {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The digits occur with no ASCII digit right before or right after them, the
// same as "(^|[^0-9])PORT([^0-9]|$)". Bytes of a UTF-8 sequence are never
// ASCII digits, so a byte scan agrees with a match over characters.
bool hasWholeNumber(std::string_view line, std::string_view digits) {
  for (size_t at = line.find(digits); at != std::string_view::npos;
       at = line.find(digits, at + 1)) {
    size_t end = at + digits.size();
    bool clear_before = at == 0 || !isAsciiDigit(line[at - 1]);
    bool clear_after = end == line.size() || !isAsciiDigit(line[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

// One listing program run once; a failed run counts as nothing found and
// what it printed is not looked at.
PortUsage scanPortCommand(int64_t port, std::string_view program,
                          const std::vector<std::string>& args) {
  PortUsage usage;
  CommandResult run = RunCommand(program, args);
  if (run.error) return usage;
  usage.lines = MatchPortLines(port, run.out);
  usage.in_use = !usage.lines.empty();
  return usage;
}

}  // namespace

std::vector<std::string> MatchPortLines(int64_t port, std::string_view listing) {
  const std::string digits = std::to_string(port);
  const std::string colon = ":" + digits;
  std::vector<std::string> lines;
  std::string_view rest = TrimView(listing);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view piece = TrimView(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (piece.empty()) continue;
    // The two tests are independent: "0.0.0.0:8080 ... pid=80" is kept, as
    // ":8080" meets the colon test and "pid=80" the whole-number test.
    if (hasWholeNumber(piece, digits) && piece.find(colon) != std::string_view::npos) {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

PortUsage CheckPortUsage(int64_t port) {
  if (CommandExists("ss")) {
    // When the full listing fails or shows nothing, a plainer UDP-only one
    // (no process look-up) gets a second chance. netstat is never asked when
    // ss exists, even if both ss runs failed.
    PortUsage usage = scanPortCommand(port, "ss", {"-lntup"});
    if (usage.in_use) return usage;
    usage = scanPortCommand(port, "ss", {"-lnu"});
    if (usage.in_use) return usage;
    return {};
  }
  if (CommandExists("netstat")) {
    PortUsage usage = scanPortCommand(port, "netstat", {"-lntup"});
    if (usage.in_use) return usage;
  }
  return {};
}

std::string FormatPortUsage(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace portvane::util
