// The real runner: PATH look-up and posix_spawn.
#pragma once

#include "util/runner.h"

namespace portvane::util {

// Starts programs with the tool's own environment and working directory. A
// program found only through a relative PATH element is not started, so
// that a stray "." in PATH cannot make a root-run tool start a program out
// of whatever directory the operator happens to be in.
class ProcessRunner : public Runner {
 public:
  RunResult Run(std::string_view program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) override;
  bool Exists(std::string_view program) override;
};

}  // namespace portvane::util
