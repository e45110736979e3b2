#!/usr/bin/env bash
# Installs what is missing, builds portvane and runs it with the given words
# (for example: bash scripts/run.sh help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTVANE_TESTS=OFF >/dev/null
cmake --build build --target portvane >/dev/null
exec ./build/portvane "$@"
