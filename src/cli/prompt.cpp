// The question-and-answer steps of edit.
#include <string>

#include "cli/commands.h"
#include "util/text.h"

namespace portvane::cli {

util::Result<std::string> promptString(util::LineReader& in, util::Writer& out,
                                       std::string_view prompt, std::string_view default_text) {
  util::WriteIgnore(out, prompt);
  auto line = in.ReadLine();
  if (!line) return util::Fail(line.error());
  // The end of the input answers with whatever came before it, so a piped
  // script without a final line feed still counts.
  std::string answer = util::Trim(line->text);
  if (answer.empty()) return std::string(default_text);
  return answer;
}

util::Result<int64_t> promptPort(util::LineReader& in, util::Writer& out, std::string_view prompt,
                                 int64_t default_port) {
  auto answer = promptString(in, out, prompt, std::to_string(default_port));
  if (!answer) return util::Fail(answer.error());
  return parsePort(*answer);
}

}  // namespace portvane::cli
