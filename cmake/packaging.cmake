# Operator-facing files (bash completion, manual page) and the Debian package.
#
# Everything installs below CMAKE_INSTALL_PREFIX (by default /usr/local, which
# is also where the tool expects itself: /usr/local/bin/portvane), and the
# package keeps that prefix so an installed package and a source install put
# the same files in the same places.

install(FILES ${PROJECT_SOURCE_DIR}/completion/portvane.bash
        DESTINATION share/bash-completion/completions
        RENAME portvane)
install(FILES ${PROJECT_SOURCE_DIR}/man/portvane.8 DESTINATION share/man/man8)

# The processor family the tool downloads realm for is fixed by the compiler
# target. Cross toolchain files name it; a native build derives it here so the
# check in arch_test runs on every build, not only on cross builds.
if(NOT PORTVANE_EXPECTED_ARCH)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
  if(processor MATCHES "^(x86_64|amd64)$")
    set(PORTVANE_EXPECTED_ARCH amd64)
  elseif(processor MATCHES "^(aarch64|arm64)$")
    set(PORTVANE_EXPECTED_ARCH arm64)
  elseif(processor MATCHES "^(armv7.*|armhf)$")
    set(PORTVANE_EXPECTED_ARCH armv7)
  endif()
endif()
set(arch_test ${PROJECT_SOURCE_DIR}/tests/unit/realm/assets_test.cpp)
if(PORTVANE_TESTS AND PORTVANE_EXPECTED_ARCH AND EXISTS ${arch_test})
  set_source_files_properties(${arch_test} DIRECTORY ${PROJECT_SOURCE_DIR}/tests
    PROPERTIES COMPILE_DEFINITIONS PORTVANE_EXPECTED_ARCH="${PORTVANE_EXPECTED_ARCH}")
endif()

# Debian package: cpack -G DEB in a build directory.
if(NOT PORTVANE_DEB_ARCH)
  find_program(DPKG_PROGRAM dpkg)
  if(DPKG_PROGRAM)
    execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                    OUTPUT_VARIABLE PORTVANE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(PORTVANE_DEB_MAINTAINER "portvane maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PORTVANE_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "administration tool for the realm port-forwarding relay")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME portvane)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PORTVANE_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(PORTVANE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PORTVANE_DEB_ARCH})
endif()
# Runtime libraries come from dpkg-shlibdeps on the built binary, except
# libcurl and libarchive: the tool opens them with dlopen at the first
# download, where dpkg-shlibdeps cannot see them, so they are named here
# (libcurl 7.85 brought CURLOPT_PROTOCOLS_STR) and merged with its output.
# The programs the tool runs (systemctl, journalctl, ss) and the CA bundle
# that HTTPS downloads verify against are recommended rather than required,
# so the package also installs on a host that manages them differently.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libarchive13")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, iproute2, systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary line first and indents the rest as control fields want.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "portvane keeps the forwarding rules of a realm relay in a JSON rule store,
renders realm's configuration from it, installs and updates the realm
executable over HTTPS with verified certificates, and drives the realm
systemd service. Run as root: portvane help, or portvane alone for the
interactive menu.

portvane 是 realm 端口转发的管理工具：以 JSON 规则库保存转发规则，
据此生成 realm 配置，通过校验证书的 HTTPS 下载安装或更新 realm，
并管理 realm 的 systemd 服务。")
include(CPack)

# The manual page renders cleanly at 80 columns and covers every command,
# file and variable (skipped where man-db or groff is missing).
if(PORTVANE_TESTS)
  add_test(NAME man_page
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_man.sh
                   ${PROJECT_SOURCE_DIR}/man/portvane.8)
  set_tests_properties(man_page PROPERTIES LABELS package SKIP_RETURN_CODE 77)
endif()

# The package check builds the .deb from this build directory and looks inside
# it; it needs dpkg-dev, so it is opt-in (scripts/package.sh turns it on).
option(PORTVANE_PACKAGE_TEST "Register the Debian package check with CTest" OFF)
if(PORTVANE_PACKAGE_TEST AND PORTVANE_TESTS)
  add_test(NAME package_deb
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_deb.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS package RUN_SERIAL ON)
endif()
