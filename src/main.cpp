// Program entry: resolves the context once, hands the words to Run and turns
// its result into the exit status.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "util/context.h"
#include "util/interrupt.h"
#include "util/io.h"
#include "util/paths.h"
#include "util/process_runner.h"

namespace {

int runTool(int argc, char** argv, portvane::util::Writer& err) {
  using namespace portvane;
  const util::Paths paths = util::Paths::FromEnvironment();
  util::ProcessRunner runner;
  const util::Context ctx{paths, runner, err, ::geteuid()};
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  util::FdReader in(STDIN_FILENO);
  util::FdWriter out(STDOUT_FILENO);
  auto result = cli::Run(ctx, argc > 0 ? argv[0] : "", words, in, out);
  if (!result) {
    (void)err.Write("错误：" + result.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP during a download, an installation or a save
  // remove that run's temporary files before the process ends.
  portvane::util::InstallInterruptHandlers();
  portvane::util::FdWriter err(STDERR_FILENO);
  // Nothing below throws by design; an exception that still escapes (memory
  // exhausted, above all) ends the run with the usual one error line rather
  // than an abort.
  try {
    return runTool(argc, argv, err);
  } catch (const std::bad_alloc&) {
    (void)err.Write("错误：内存不足\n");
  } catch (const std::exception& e) {
    (void)err.Write(std::string("错误：") + e.what() + "\n");
  } catch (...) {
    (void)err.Write("错误：未知的内部错误\n");
  }
  return 1;
}
