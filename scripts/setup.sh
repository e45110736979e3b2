#!/usr/bin/env bash
# Installs the Debian packages that building and testing portvane need, when
# they are missing; further package names given as arguments are installed
# too (a name ending in :<arch> adds that foreign architecture first). Safe to
# run again; does nothing when everything is present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev
  # tests: fixtures, local HTTPS server and proxy, sockets, namespaces
  libgtest-dev libgmock-dev libssl-dev openssl ca-certificates
  python3 iproute2 util-linux tinyproxy procps
  # tests: the realm stand-in's TOML 1.0 reader
  libtomlplusplus-dev
  # tests: manual page rendering, Debian package check
  man-db groff-base dpkg-dev file
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
for p in "${missing[@]}"; do
  arch=${p##*:}
  [ "$arch" != "$p" ] || continue
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
done
"${sudo[@]}" apt-get update -qq
# No recommends: qemu-user would otherwise bring qemu-user-binfmt, which
# registers qemu with the host kernel.
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
