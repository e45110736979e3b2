// Port occupancy probe: runs ss or netstat and keeps the listing lines whose
// local address has the port; the resolver check of a listen address.
#include "util/net.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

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

// The line cut at runs of blanks.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// The local-address field of a listing line: the header's column when there
// was a header, else the first field with a colon (the columns before the
// local address, netid, state and queue sizes, never hold one).
std::string_view localAddress(const std::vector<std::string_view>& fields,
                              std::optional<size_t> column) {
  if (column) return *column < fields.size() ? fields[*column] : std::string_view();
  for (std::string_view field : fields) {
    if (field.find(':') != std::string_view::npos) return field;
  }
  return {};
}

// One listing program run once; a failed run counts as nothing found and
// what it printed is not looked at.
PortUsage scanPortCommand(Runner& runner, int64_t port, std::string_view program,
                          const std::vector<std::string>& args) {
  PortUsage usage;
  RunResult run = runner.Run(program, args);
  if (!run.ok()) return usage;
  usage.lines = MatchPortLines(port, run.out);
  usage.in_use = !usage.lines.empty();
  return usage;
}

}  // namespace

std::vector<std::string> MatchPortLines(int64_t port, std::string_view listing) {
  const std::string digits = std::to_string(port);
  const std::string colon = ":" + digits;
  std::vector<std::string> lines;
  std::optional<size_t> local_column;
  std::string_view rest = TrimView(listing);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view piece = TrimView(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (piece.empty()) continue;
    std::vector<std::string_view> fields = splitFields(piece);
    if (!local_column) {
      // ss and netstat head their columns with "Local Address..."; the
      // lines above the header (netstat's banner) are not sockets.
      if (auto at = std::find(fields.begin(), fields.end(), "Local"); at != fields.end()) {
        local_column = static_cast<size_t>(at - fields.begin());
        continue;
      }
    }
    std::string_view local = localAddress(fields, local_column);
    // The two tests are independent, as ":8080" meets the colon test while
    // only a whole "80" elsewhere in the column meets the other; they look
    // at the local address alone, never at the process column.
    if (hasWholeNumber(local, digits) && local.find(colon) != std::string_view::npos) {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

PortUsage CheckPortUsage(Runner& runner, int64_t port) {
  if (runner.Exists("ss")) {
    // When the full listing fails or shows nothing, a plainer UDP-only one
    // (no process look-up) gets a second chance. netstat is never asked when
    // ss exists, even if both ss runs failed.
    PortUsage usage = scanPortCommand(runner, port, "ss", {"-lntup"});
    if (usage.in_use) return usage;
    usage = scanPortCommand(runner, port, "ss", {"-lnu"});
    if (usage.in_use) return usage;
    return {};
  }
  if (runner.Exists("netstat")) {
    PortUsage usage = scanPortCommand(runner, port, "netstat", {"-lntup"});
    if (usage.in_use) return usage;
  }
  return {};
}

std::string FormatPortUsage(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += ForTerminal(lines[i], TerminalEscape::kNonPrintable);
  }
  return text;
}

Result<> ResolveHostPort(std::string_view host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string node(host);
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
  if (rc == 0) {
    freeaddrinfo(found);
    return {};
  }
  if (rc == EAI_SYSTEM) return Fail(ErrnoText(errno));
  return Fail(gai_strerror(rc));
}

}  // namespace portvane::util
