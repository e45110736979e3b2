// What every command handler draws on besides its words and streams.
#pragma once

#include <sys/types.h>

#include "util/io.h"
#include "util/paths.h"
#include "util/runner.h"

namespace portvane::util {

// Built once in main; tests build their own with a temporary directory and a
// recording runner.
struct Context {
  const Paths& paths;
  Runner& runner;
  // Standard error: the one-line notices that are not a command's output
  // (waiting for another portvane command's lock).
  Writer& notices;
  // The effective user id; the commands that change the host require 0.
  uid_t euid;
};

}  // namespace portvane::util
