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
bash scripts/setup.sh dpkg-dev file

build="build-package"
# No tests in this tree: cpack builds the whole tree before packing it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTVANE_TESTS=OFF \
  -DPORTVANE_WERROR=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target portvane
rm -f "$build"/portvane_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/portvane_*.deb)
bash tests/package/check_deb.sh "$build" "$deb"
echo "package: $deb"
