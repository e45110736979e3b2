#!/usr/bin/env bash
# Installs what is missing, builds portvane and runs it with the given words
# (for example: bash scripts/run.sh help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTVANE_TESTS=OFF \
  -DPORTVANE_WERROR=ON &&
  cmake --build build --target portvane; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
./build/src/portvane "$@"
