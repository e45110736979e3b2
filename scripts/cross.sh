#!/usr/bin/env bash
# Cross-builds portvane for a Debian ARM architecture and runs its unit tests
# under qemu-user:
#   bash scripts/cross.sh arm64     (64-bit ARM, build-arm64)
#   bash scripts/cross.sh armv7     (32-bit ARMv7 hard float, Debian armhf, build-armv7)
# Installs what is missing first (the foreign dpkg architecture, Debian's cross
# compiler, the target's multiarch -dev packages, qemu-user). End-to-end tests
# are left out: they drive the tool through fake systemctl and the host's ss,
# which is the native build's job. Also packs the target's .deb.
# Prints how long each phase took. JOBS sets the build's parallelism (default:
# all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  arm64) deb_arch=arm64 toolchain=cmake/toolchain-aarch64.cmake qemu=qemu-aarch64 ;;
  armv7 | armhf) arch=armv7 deb_arch=armhf toolchain=cmake/toolchain-armhf.cmake qemu=qemu-arm ;;
  *)
    echo "usage: bash scripts/cross.sh <arm64|armv7>" >&2
    exit 2
    ;;
esac
build=build-$arch
jobs=${JOBS:-$(nproc)}

phase_start=$SECONDS
phase() {
  echo "== $arch: $1 took $((SECONDS - phase_start)) s" >&2
  phase_start=$SECONDS
}

# --- install what is missing -------------------------------------------------
packages=(
  "crossbuild-essential-$deb_arch" qemu-user nlohmann-json3-dev
  "libcurl4-openssl-dev:$deb_arch" "libarchive-dev:$deb_arch" "libfmt-dev:$deb_arch"
  "libutf8proc-dev:$deb_arch" "libgtest-dev:$deb_arch" "libgmock-dev:$deb_arch"
  "libssl-dev:$deb_arch"
)
bash scripts/setup.sh "${packages[@]}"
phase "install"

# --- configure and build -----------------------------------------------------
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain" -DPORTVANE_WERROR=ON >/dev/null
# The tool and the unit test binaries only (one per module, <module>_tests).
cmake --build "$build" -j "$jobs" --target portvane portvane_unit_tests
file "$build/portvane" >&2 || true
phase "build"

# --- unit tests under qemu ---------------------------------------------------
# Unit tests carry their module's label; the end-to-end binary is not built
# here, and CTest lists an unbuilt test binary as <name>_NOT_BUILT.
# ExecTest.NameWithSlashIsAPath checks that a program that cannot be started
# is reported with its errno. posix_spawn learns that errno from its child
# through memory shared by clone(CLONE_VM|CLONE_VFORK); qemu-user runs that
# clone as a plain fork, so under qemu the start "succeeds" and the child
# exits with 127. On a real ARM host the test holds; here it is left out.
# The time-out only keeps an emulator problem from blocking the run forever.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
  -L '^portvane_(util|config|realm|installer|cli)$' \
  -E '_NOT_BUILT$|^ExecTest\.NameWithSlashIsAPath$'
# The asset list this build would download, from the test that checks it.
ctest --test-dir "$build" -R '^BuildArchTest\.' -V 2>/dev/null | grep -o 'build arch .*' >&2 || true
phase "unit tests under $qemu"

# --- package -----------------------------------------------------------------
# dpkg-shlibdeps reads the target's library packages when told the host
# architecture of the package.
(cd "$build" && DEB_HOST_ARCH=$deb_arch cpack -G DEB >/dev/null)
ls "$build"/portvane_*_"$deb_arch".deb >&2
phase "package"
