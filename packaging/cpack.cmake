# The Debian package, built by `make package` (cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr -DTOVIX_INSTALL_CONFIG=ON).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tovix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tovix")
set(CPACK_PACKAGE_CONTACT "tovix maintainers <tovix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast web service for numbered jokes")
set(CPACK_PACKAGE_DESCRIPTION
  "tovix serves numbered short texts from one JSON content file, as an HTML page made\n\
from a template or as plain text for command-line clients. It also converts a group's\n\
message export into a content file.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The configuration goes to /etc whatever the prefix; keep it inside the package's root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# conffiles: dpkg keeps an administrator's edits of these on upgrade.
# postinst/prerm/postrm: tell systemd about the unit, restart on upgrade, stop on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

include(CPack)
