#!/usr/bin/env bash
# Installs what is missing, builds portvane with its tests (warnings as
# errors) and runs the whole suite through CTest twice: a plain build, then
# one with AddressSanitizer and UndefinedBehaviorSanitizer. Then it builds and checks the Debian package and
# fuzzes each target from its corpus for a short bounded time (20 s each),
# and cross-builds for arm64 and armv7, running their unit tests under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DPORTVANE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Each test file compiled on its own here (no unity batches), so that one
# that leans on another's includes or names fails the run.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPORTVANE_SANITIZE=ON -DPORTVANE_TEST_UNITY=OFF
bash scripts/package.sh
bash scripts/fuzz.sh 20
# The ARM builds: cross-compiled with Debian's cross compilers, unit tests run
# under qemu-user.
bash scripts/cross.sh arm64
bash scripts/cross.sh armv7
