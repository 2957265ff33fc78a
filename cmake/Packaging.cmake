# Installation and the Debian package (CPack). Installed: kvx-mp and
# kvx-station, the shipped station files (share/: Lang/*.lng) under
# share/kvx-station, the man pages, the desktop entry and the udev rule that
# opens the station's USB disks to the group "kvx" (created by the package's
# postinst).
# kvx-usb-gadget is a test tool of the kernel rig and is not installed.
include(GNUInstallDirs)
# An install (and cpack) takes what scripts/package.sh built; it does not
# build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(PROJECT_VERSION)
  set(KVX_PACKAGE_VERSION_DEFAULT ${PROJECT_VERSION})
else()
  set(KVX_PACKAGE_VERSION_DEFAULT 0.1.0)
endif()
set(KVX_PACKAGE_VERSION ${KVX_PACKAGE_VERSION_DEFAULT} CACHE STRING "Version of the Debian package")
# Who answers for the package on the line's machines: the changelog's and the
# control file's maintainer. A line that builds its own package sets its own
# (cmake -DKVX_PACKAGE_MAINTAINER="Name <mail>").
set(KVX_PACKAGE_MAINTAINER "KVX station developers <station@kvx.invalid>" CACHE STRING
    "Maintainer of the Debian package: Name <mail>")

install(TARGETS kvx-mp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(KVX_BUILD_UI)
  install(TARGETS kvx-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/kvx-station.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kvx-station)
# The udev rule is kvx-mp's own output ("kvx-mp udev-rule") for the built-in
# demo settings of a simulated station (an empty station folder): the demo
# settings' ids and the blank controller's. One generator makes the package's
# rule and the rule an operator prints for the line's settings.
set(KVX_UDEV_RULE ${CMAKE_BINARY_DIR}/packaging/60-kvx-station.rules)
set(_rule_home ${CMAKE_BINARY_DIR}/packaging/udev-rule-home)
add_custom_command(OUTPUT ${KVX_UDEV_RULE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_rule_home}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_rule_home}
  COMMAND $<TARGET_FILE:kvx-mp> --home ${_rule_home} --sim 1 udev-rule > ${KVX_UDEV_RULE}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${KVX_UDEV_RULE}.tmp ${KVX_UDEV_RULE}
  DEPENDS kvx-mp
  COMMENT "udev rule of the package (kvx-mp udev-rule)")
install(FILES ${KVX_UDEV_RULE} DESTINATION lib/udev/rules.d)

# Debian wants man pages and the changelog compressed without a time stamp
# (gzip -n), so the package is the same from one build to the next.
find_program(KVX_GZIP gzip REQUIRED)
set(_kvx_compressed)
foreach(_page kvx-mp.1 kvx-station.1)
  set(_out ${CMAKE_BINARY_DIR}/packaging/${_page}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${KVX_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/man/${_page} > ${_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${_page}
    COMMENT "Man page ${_page}")
  list(APPEND _kvx_compressed ${_out})
  install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
string(TIMESTAMP _kvx_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  "kvx-station (${KVX_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Package of the station built from source.\n\n"
  " -- ${KVX_PACKAGE_MAINTAINER}  ${_kvx_date}\n")
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${KVX_GZIP} -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog.Debian > ${_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  COMMENT "Debian changelog")
list(APPEND _kvx_compressed ${_changelog})
add_custom_target(kvx_package_files ALL DEPENDS ${_kvx_compressed} ${KVX_UDEV_RULE})
install(FILES ${_changelog} ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvx-station)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvx-station)
set(CPACK_PACKAGE_VERSION ${KVX_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${KVX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mass-production station for USB flash disks")
set(CPACK_PACKAGE_DESCRIPTION
  "Prepares up to 64 USB flash disks of the KVX7350 controller family at once:\n\
binds each disk to a port slot by its hub socket, identifies its flash, loads\n\
the configuration and firmware, scans bad blocks, builds file systems, copies\n\
folders and sorts the disks into capacity bins. kvx-station is the window,\n\
kvx-mp the terminal station. The udev rule gives the group kvx the USB\n\
disks of the station's controllers (and no other disks), so the station runs\n\
without root.")
set(CPACK_DEBIAN_PACKAGE_NAME kvx-station)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, udev")
# Qt's own buttons and dialogs in the Chinese window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
