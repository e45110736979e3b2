// Resolution of the tool's locations from the environment.
#include "util/paths.h"

#include "util/path.h"

namespace portvane::util {

Paths Paths::FromEnvironment() {
  Paths p;
  p.etc_dir = EnvOr("PORTVANE_ETC_DIR", "/etc/realm");
  // A file override is used exactly as given; only the joined defaults are
  // cleaned.
  p.store = EnvOr("PORTVANE_STORE_PATH", JoinPath(p.etc_dir, "portvane.json"));
  p.render = EnvOr("PORTVANE_RENDER_PATH", JoinPath(p.etc_dir, "config.toml"));
  p.bin_dir = EnvOr("PORTVANE_BIN_DIR", "/usr/local/bin");
  // The executables fall back to the bin directory only when their own
  // variable is unset, so a relocated realm does not move portvane along.
  p.realm_bin = EnvOr("PORTVANE_REALM_BIN", JoinPath(p.bin_dir, "realm"));
  p.portvane_bin = EnvOr("PORTVANE_PORTVANE_BIN", JoinPath(p.bin_dir, "portvane"));
  p.service = EnvOr("PORTVANE_SERVICE_PATH", "/etc/systemd/system/realm.service");
  p.tmp_dir = EnvOr("TMPDIR", "/tmp");
  p.release_base = EnvOr("PORTVANE_REALM_RELEASE_BASE", "");
  return p;
}

}  // namespace portvane::util
