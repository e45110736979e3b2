// Installation paths, read from the environment at every call.
#include "realm/paths.h"

#include "util/path.h"

namespace portvane::realm {

std::string BinDir() { return util::EnvOr("PORTVANE_BIN_DIR", "/usr/local/bin"); }

// The executables fall back to BinDir only when their own variable is unset,
// so a relocated realm does not move portvane along with it.
std::string RealmBin() {
  std::string set = util::EnvOr("PORTVANE_REALM_BIN", "");
  return set.empty() ? util::JoinPath(BinDir(), "realm") : set;
}

std::string PortvaneBin() {
  std::string set = util::EnvOr("PORTVANE_PORTVANE_BIN", "");
  return set.empty() ? util::JoinPath(BinDir(), "portvane") : set;
}

std::string ServicePath() {
  return util::EnvOr("PORTVANE_SERVICE_PATH", "/etc/systemd/system/realm.service");
}

}  // namespace portvane::realm
