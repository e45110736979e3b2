# Cross build for 32-bit ARM (Debian armhf: ARMv7, hard float) with Debian's
# cross compiler (crossbuild-essential-armhf) and the multiarch :armhf -dev
# packages; test binaries run under qemu-user. scripts/cross.sh armv7 installs
# all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: the target's libraries and CMake packages live in
# /usr/lib/arm-linux-gnueabihf beside the host's, so there is no sysroot; the
# library architecture makes every find_* look there, and pkg-config reads
# only the target's .pc files.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and CTest run the target's binaries through qemu. The
# target's loader and libc are the multiarch ones (libc6:<arch>, which the
# -dev packages bring) at their usual paths, so qemu needs no -L: pointing it
# at the cross toolchain's separate libc in /usr/arm-linux-gnueabihf makes
# thread creation hang.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# The processor family the tool must report, and the package's architecture.
set(PORTVANE_EXPECTED_ARCH armv7)
set(PORTVANE_DEB_ARCH armhf)
