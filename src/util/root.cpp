// The root check of the commands that change the host.
#include <unistd.h>

#include "util/exec.h"

namespace portvane::util {

// The effective id decides, so a set-user-id start as root passes.
Result<> RequireRoot() {
  if (geteuid() != 0) return Fail("请使用 root 用户运行");
  return {};
}

}  // namespace portvane::util
