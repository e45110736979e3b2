// The question-and-answer steps of edit and uninstall.
#include "cli/prompt.h"

#include <string>

#include "cli/rule_steps.h"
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

bool askYesNo(util::LineReader& in, util::Writer& out, std::string_view question) {
  util::WriteIgnore(out, question);
  auto line = in.ReadLine();
  // Only a finished line counts as an answer: an interrupted "y" at the end
  // of the input must not delete anything.
  if (!line || line->eof) return false;
  const std::string answer = util::ToLower(util::Trim(line->text));
  return answer == "y" || answer == "yes";
}

}  // namespace portvane::cli
