// The narrow face through which the tool runs external programs (systemctl,
// journalctl, ss, netstat, ufw, realm), so that callers can be tested with a
// recording runner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace portvane::util {

// What one run of a program came to. Exactly one of: it could not be
// started (start_error), it was stopped at its time limit (timed_out), it
// ended by a signal (signal), or it exited (exit_code).
struct RunResult {
  std::string out;          // standard output, trimmed
  std::string err;          // standard error, trimmed
  std::string start_error;  // why the program could not be started
  std::string io_error;     // a failed read of its output or wait for its end
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;

  // Started, exited with status 0 and both streams read whole.
  bool ok() const {
    return start_error.empty() && io_error.empty() && !timed_out && signal == 0 && exit_code == 0;
  }
  // What went wrong, in the order an operator wants it: the program's own
  // standard error, else its standard output, else the system's description
  // ("exit status 2", "signal: killed", the start failure).
  std::string Detail() const;
};

// "<program> <args joined by spaces> 失败：<detail>" for a run that was not ok.
Error CommandError(std::string_view program, const std::vector<std::string>& args,
                   const RunResult& result);

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs `program` (searched on PATH unless it holds "/") with `args`,
  // standard input from /dev/null and both output streams captured, and
  // waits for its end. A positive `limit` kills it (SIGKILL) once that much
  // time has passed.
  virtual RunResult Run(std::string_view program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) = 0;

  // True when the PATH search of Run finds an executable file.
  virtual bool Exists(std::string_view program) = 0;

  // Run, as an error value: nothing when the run was ok, else CommandError.
  Result<> Check(std::string_view program, const std::vector<std::string>& args);
};

}  // namespace portvane::util
