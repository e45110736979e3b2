// The root check of the commands that change the host.
#include "util/root.h"

namespace portvane::util {

Result<> RequireRoot(uid_t euid) {
  if (euid != 0) return Fail("请使用 root 用户运行");
  return {};
}

}  // namespace portvane::util
