# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compiler
# (crossbuild-essential-arm64) and the multiarch :arm64 -dev packages; test
# binaries run under qemu-user. scripts/cross.sh arm64 installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the target's libraries and CMake packages live in
# /usr/lib/aarch64-linux-gnu beside the host's, so there is no sysroot; the
# library architecture makes every find_* look there, and pkg-config reads
# only the target's .pc files.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and CTest run the target's binaries through qemu. The
# target's loader and libc are the multiarch ones (libc6:<arch>, which the
# -dev packages bring) at their usual paths, so qemu needs no -L: pointing it
# at the cross toolchain's separate libc in /usr/aarch64-linux-gnu makes
# thread creation hang.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# The processor family the tool must report, and the package's architecture.
set(PORTVANE_EXPECTED_ARCH arm64)
set(PORTVANE_DEB_ARCH arm64)
