#!/usr/bin/env bash
# Builds the release binary and the Debian package, then checks the package:
#   bash scripts/package.sh
# leaves build-package/portvane_<version>_<arch>.deb, installable with
#   apt-get install ./build-package/portvane_*.deb
# Installs what is missing first (the build packages, dpkg-dev for
# dpkg-shlibdeps, which derives the package's Depends, and file).
# JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

missing=()
for p in dpkg-dev file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="build-package"
# No tests in this tree: cpack builds the whole tree before packing it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target portvane
rm -f "$build"/portvane_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/portvane_*.deb)
bash tests/package/check_deb.sh "$build" "$deb"
echo "package: $deb"
