// Runs a program to its end and returns its exit status and both outputs.
#pragma once

#include <string>
#include <vector>

#include "support/fixture.h"

namespace portvane::testing {

// argv[0] is the program's path (no PATH search); standard input is
// /dev/null and the environment the test's own. The outputs go to anonymous
// files, so no full pipe can stall the program while we wait for it. The
// status is the exit status or 128 + signal; a program that cannot be
// started ends with 127 and the reason in `err`, as from a shell.
RunResult RunProgram(const std::vector<std::string>& argv);

}  // namespace portvane::testing
