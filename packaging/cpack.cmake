# The Debian package, built by `make package` (cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr -DTOVIX_DEBIAN_PACKAGE=ON). Its version is the project version and
# the Debian revision; `lintian` finds nothing to report in it.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tovix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tovix authors")
set(CPACK_PACKAGE_CONTACT "${TOVIX_DEBIAN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast web service for numbered jokes")
set(CPACK_PACKAGE_DESCRIPTION
  "tovix serves numbered short texts from one JSON content file, as an HTML page\n\
made from a template or as plain text for command-line clients. It also\n\
converts a group's message export into a content file.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The configuration goes to /etc whatever the prefix; keep it inside the package's root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVIX_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# conffiles: dpkg keeps an administrator's edits of these on upgrade.
# postinst/prerm/postrm: tell systemd about the units, restart on upgrade, stop on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

include(CPack)
