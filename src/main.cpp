// Program entry: hands the words to Run and turns its result into the exit status.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "util/io.h"

int main(int argc, char** argv) {
  // A closed output pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  portvane::util::FdReader in(STDIN_FILENO);
  portvane::util::FdWriter out(STDOUT_FILENO);
  auto result = portvane::cli::Run(argc > 0 ? argv[0] : "", words, in, out);
  if (!result) {
    portvane::util::FdWriter err(STDERR_FILENO);
    (void)err.Write("错误：" + result.error().text() + "\n");
    return 1;
  }
  return 0;
}
