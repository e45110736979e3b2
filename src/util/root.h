// The root check of the commands that change the host.
#pragma once

#include <sys/types.h>

#include "util/error.h"

namespace portvane::util {

// Fails with "请使用 root 用户运行" unless `euid` (the process's effective
// user id, so a set-user-id start as root passes) is 0.
Result<> RequireRoot(uid_t euid);

}  // namespace portvane::util
