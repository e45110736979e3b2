#!/usr/bin/env bash
# Installs the Debian packages that building and testing portvane need, when
# they are missing. Safe to run again; does nothing when all are present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev
  # tests
  libgtest-dev libgmock-dev libssl-dev libcpp-httplib-dev openssl
  python3 iproute2 util-linux tinyproxy procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
