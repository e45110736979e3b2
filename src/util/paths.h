// Where the tool's files live, resolved once per run from the environment.
#pragma once

#include <string>

namespace portvane::util {

// Every location the tool reads or writes. main resolves it once from the
// PORTVANE_* variables (a variable set to the empty text counts as unset)
// and hands it down; tests build their own.
struct Paths {
  std::string etc_dir;       // PORTVANE_ETC_DIR, else /etc/realm
  std::string store;         // PORTVANE_STORE_PATH, else <etc_dir>/portvane.json
  std::string render;        // PORTVANE_RENDER_PATH, else <etc_dir>/config.toml
  std::string bin_dir;       // PORTVANE_BIN_DIR, else /usr/local/bin
  std::string realm_bin;     // PORTVANE_REALM_BIN, else <bin_dir>/realm
  std::string portvane_bin;  // PORTVANE_PORTVANE_BIN, else <bin_dir>/portvane
  std::string service;       // PORTVANE_SERVICE_PATH, else /etc/systemd/system/realm.service
  std::string tmp_dir;       // TMPDIR, else /tmp (the download's scratch space)
  // PORTVANE_REALM_RELEASE_BASE; empty means the release base fixed at build
  // time.
  std::string release_base;
  // systemd creates this at boot; its presence says systemd runs.
  std::string systemd_marker = "/run/systemd/system";

  // Reads the variables of the process's environment.
  static Paths FromEnvironment();
};

}  // namespace portvane::util
