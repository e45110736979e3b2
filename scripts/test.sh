#!/usr/bin/env bash
# Installs what is missing, builds portvane with its tests and runs them
# through CTest, with warnings as errors.
#
#   bash scripts/test.sh          the whole suite, what CI runs: the plain
#                                 build's tests, the same under AddressSanitizer
#                                 and UndefinedBehaviorSanitizer, the Debian
#                                 package check, each fuzz target for 20 s, every
#                                 build type with and without tests, and the
#                                 arm64 and armv7 cross builds with their unit
#                                 tests under qemu
#   bash scripts/test.sh --quick  the inner loop: the plain build (build-test)
#                                 and its unit and end-to-end tests, without the
#                                 ones labelled slow
#
# Run as another user than root, the end-to-end tests that need root are
# skipped (CTest label `root`).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *)
    echo "usage: bash scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh

jobs=$(nproc)
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DPORTVANE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

if $quick; then
  build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTVANE_TESTS=ON
  ctest --test-dir build-test --output-on-failure -j "$jobs" \
    -L '^(portvane_(util|config|realm|installer|cli)|e2e)$' -LE '^slow$'
  exit 0
fi

build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTVANE_TESTS=ON
ctest --test-dir build-test --output-on-failure -j "$jobs"
# Each test file compiled on its own here (no unity batches), so that one
# that leans on another's includes or names fails the run.
build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPORTVANE_SANITIZE=ON -DPORTVANE_TESTS=ON \
  -DPORTVANE_TEST_UNITY=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
bash scripts/package.sh
bash scripts/fuzz.sh 20

# Every build type, with and without the tests, builds with warnings as
# errors. The runs above built RelWithDebInfo with tests (build-test), Debug
# with tests under the sanitizers (build-sanitize) and Release without tests
# (build-package); here each type is configured without the tests, built,
# then configured with them in the same directory and built again. The
# tool's objects are compiled alike either way, so the second build adds
# only the tests.
start=$SECONDS
for type in Release MinSizeRel Debug; do
  dir=build-matrix/$(echo "$type" | tr '[:upper:]' '[:lower:]')
  build "$dir" -DCMAKE_BUILD_TYPE="$type" -DPORTVANE_TESTS=OFF
  build "$dir" -DCMAKE_BUILD_TYPE="$type" -DPORTVANE_TESTS=ON
done
build build-matrix/relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTVANE_TESTS=OFF
echo "== build matrix took $((SECONDS - start)) s" >&2

# The ARM builds: cross-compiled with Debian's cross compilers, unit tests run
# under qemu-user.
bash scripts/cross.sh arm64
bash scripts/cross.sh armv7
