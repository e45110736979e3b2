#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory and
# checks what it would put on a host: its control data, its file list, that
# the packed tool runs, and that dpkg installs and removes it cleanly in a
# throw-away root. Also checks that `cmake --install` puts nothing outside the
# install prefix. Nothing is installed on this host.
# Usage: check_deb.sh <build-dir> [package.deb]
# Without a package file, builds one with cpack into a temporary directory.
# shellcheck disable=SC2015 # "check && pass || fail": pass always succeeds
set -uo pipefail

build=$(cd "${1:?usage: check_deb.sh <build-dir>}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || {
    fail "$tool not found (dpkg-dev provides dpkg-shlibdeps)"
    finish
  }
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
host_arch=$(dpkg --print-architecture)

# --- cmake --install keeps to the prefix -----------------------------------
if DESTDIR=$tmp/destdir cmake --install "$build" >"$tmp/install.log" 2>&1; then
  pass
  outside=$(cd "$tmp/destdir" && find . ! -type d | sed 's|^\.||' | grep -v "^$prefix/" || true)
  [[ -z $outside ]] && pass || fail "cmake --install wrote outside $prefix: $outside"
  for f in bin/portvane share/bash-completion/completions/portvane share/man/man8/portvane.8; do
    [[ -f $tmp/destdir$prefix/$f ]] && pass || fail "cmake --install did not install $prefix/$f"
  done
else
  fail "cmake --install failed: $(cat "$tmp/install.log")"
fi

# --- build the package --------------------------------------------------------
if [[ -n ${2:-} ]]; then
  mkdir -p "$tmp/out" && cp "$2" "$tmp/out/"
elif ! (cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1); then
  fail "cpack -G DEB failed:"
  cat "$tmp/cpack.log"
  finish
fi
debs=("$tmp"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "expected one .deb, found: ${debs[*]}"
  finish
fi
deb=${debs[0]}
[[ $(basename "$deb") == "portvane_${version}_${host_arch}.deb" ]] && pass ||
  fail "package file name $(basename "$deb"), want portvane_${version}_${host_arch}.deb"

# --- control data ------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [[ $got == "$2" ]] && pass || fail "control field $1 is '$got', want '$2'"
}
expect_field Package portvane
expect_field Version "$version"
expect_field Section admin
expect_field Architecture "$host_arch"
[[ $(field Maintainer) == *"<"*"@"*">" ]] && pass || fail "Maintainer '$(field Maintainer)' has no address"
description=$(field Description)
[[ $description == *realm* && $description == *转发* ]] && pass ||
  fail "Description lacks the English or the Chinese text: $description"
# Depends comes from dpkg-shlibdeps (the libraries the binary links) merged
# with the libraries it opens at run time (libcurl4, libarchive13), by
# package name (versions vary with the host's packages).
depends=$(field Depends)
names=$(tr ',|' '\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//')
for lib in libc6 libstdc++6 libcurl4 libarchive13 libfmt9 libutf8proc2; do
  grep -qxF "$lib" <<<"$names" && pass || fail "Depends lacks $lib: $depends"
done
for dev in -dev libgtest libgmock; do
  [[ $depends != *"$dev"* ]] && pass || fail "Depends names a build-only package ($dev): $depends"
done

# --- file list ---------------------------------------------------------------
dpkg-deb -c "$deb" >"$tmp/contents" || fail "dpkg-deb -c failed"
# Columns: mode owner size date time path (a link adds "-> target").
awk '{print $6}' "$tmp/contents" >"$tmp/paths"
outside=$(grep -vE '^\./$|^\./usr/$|^\./usr/local/' "$tmp/paths" || true)
[[ -z $outside ]] && pass || fail "package has paths outside /usr/local: $outside"
expect_entry() {
  local mode=$1 path=$2 line
  line=$(awk -v p="$path" '$6 == p' "$tmp/contents")
  if [[ -z $line ]]; then
    fail "package lacks $path"
  elif [[ $line != "$mode root/root "* ]]; then
    fail "$path has '$line', want mode $mode owned by root/root"
  else
    pass
  fi
}
expect_entry -rwxr-xr-x ./usr/local/bin/portvane
expect_entry -rw-r--r-- ./usr/local/share/bash-completion/completions/portvane
expect_entry -rw-r--r-- ./usr/local/share/man/man8/portvane.8
files=$(grep -c '^-' "$tmp/contents")
[[ $files == 3 ]] && pass || fail "package has $files files, want 3: $(grep '^-' "$tmp/contents")"

# --- the packed files --------------------------------------------------------
root=$tmp/extract
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$build/CMakeCache.txt")
cmp -s "$root/usr/local/share/bash-completion/completions/portvane" "$src/completion/portvane.bash" &&
  pass || fail "packed completion differs from completion/portvane.bash"
cmp -s "$root/usr/local/share/man/man8/portvane.8" "$src/man/portvane.8" &&
  pass || fail "packed man page differs from man/portvane.8"
# The packed tool runs from the throw-away root (paths in the environment
# point there too, although help touches nothing).
help=$(env PORTVANE_ETC_DIR="$tmp/etc" PORTVANE_BIN_DIR="$tmp/bin" \
  PORTVANE_SERVICE_PATH="$tmp/realm.service" "$root/usr/local/bin/portvane" help 2>&1)
status=$?
first=$(printf '%s\n' "$help" | head -n 2 | tr '\n' '|')
[[ $status == 0 && $first == "用法：|  portvane install|" ]] && pass ||
  fail "packed portvane help: status $status, output: $help"
[[ ! -e $tmp/etc ]] && pass || fail "portvane help created $tmp/etc"
if command -v file >/dev/null; then
  [[ $(file -b "$root/usr/local/bin/portvane") == *", stripped"* ]] && pass ||
    fail "packed binary is not stripped: $(file -b "$root/usr/local/bin/portvane")"
fi
# libcurl and libarchive are opened at the first download only; linked, they
# would load with dozens of further libraries at every start.
if command -v readelf >/dev/null; then
  needed=$(readelf -d "$root/usr/local/bin/portvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [[ -n $needed && $needed != *libcurl* && $needed != *libarchive* ]] && pass ||
    fail "packed binary links libcurl or libarchive (NEEDED: $(tr '\n' ' ' <<<"$needed"))"
fi

# --- dpkg installs and removes it in a throw-away root -----------------------
# The root holds the /usr/local directories of a fresh Debian system, empty,
# and a realm beside where the tool goes. Its dpkg database lacks the
# libraries, hence --force-depends; maintainer scripts run with DPKG_ROOT
# set to the root instead of chrooting into it.
droot=$tmp/dpkgroot
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" \
  "$droot/usr/local/bin" "$droot/usr/local/share/man" "$droot/usr/local/sbin"
touch "$droot/var/lib/dpkg/status" "$droot/usr/local/bin/realm"
(cd "$droot" && find usr | sort) >"$tmp/before"
dpkg_root() { dpkg --root="$droot" --force-script-chrootless "$@" >>"$tmp/dpkg.log" 2>&1; }
if dpkg_root --force-depends -i "$deb"; then
  pass
  [[ -x $droot/usr/local/bin/portvane ]] && pass || fail "dpkg -i did not install /usr/local/bin/portvane"
  [[ $(dpkg-query --root="$droot" -W -f='${Status}' portvane) == "install ok installed" ]] &&
    pass || fail "dpkg does not list portvane as installed"
  if dpkg_root -r portvane; then
    pass
    # Exactly what was there before: no file left, no standard directory gone.
    (cd "$droot" && find usr | sort) >"$tmp/after"
    diff -u "$tmp/before" "$tmp/after" >"$tmp/diff" && pass ||
      fail "dpkg -r left the root changed:"$'\n'"$(cat "$tmp/diff")"
  else
    fail "dpkg -r failed: $(cat "$tmp/dpkg.log")"
  fi
else
  fail "dpkg -i into a throw-away root failed: $(cat "$tmp/dpkg.log")"
fi

finish
