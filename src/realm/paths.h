// Installation paths of the executables and the systemd unit.
#pragma once

#include <string>

namespace portvane::realm {

std::string BinDir();       // PORTVANE_BIN_DIR, else /usr/local/bin
std::string RealmBin();     // PORTVANE_REALM_BIN, else <BinDir>/realm
std::string PortvaneBin();  // PORTVANE_PORTVANE_BIN, else <BinDir>/portvane
std::string ServicePath();  // PORTVANE_SERVICE_PATH, else /etc/systemd/system/realm.service

}  // namespace portvane::realm
