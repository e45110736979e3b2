// Running external programs with captured output, and the root check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace portvane::util {

struct CommandResult {
  std::string out;             // standard output, trimmed
  std::string err;             // standard error, trimmed
  std::optional<Error> error;  // "%s %s 失败：%s" unless the program exited with 0
};

// Runs `name` (searched on PATH unless it contains "/") with standard input
// from /dev/null and both output streams captured; waits for its end.
CommandResult RunCommand(std::string_view name, const std::vector<std::string>& args);

// True when the PATH search of RunCommand finds an executable file.
bool CommandExists(std::string_view name);

// Fails with "请使用 root 用户运行" unless the effective user id is 0.
Result<> RequireRoot();

}  // namespace portvane::util
