# Install layout and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]     (DESTDIR works too)
#     bin/tovix, share/man/man1/tovix.1.gz, share/tovix/examples/*,
#     lib/systemd/system/tovix.service and tovix.socket, and the templates tovix@.service and
#     tovix@.socket (one instance per port),
#     SYSCONFDIR/tovix/content.json and template.html (from the examples, only when missing)
#
# The unit is written at install time, so it names the binary and the configuration where this
# install puts them, whatever --prefix says. With -DTOVIX_DEBIAN_PACKAGE=ON (the package build
# does this) the copyright file and the Debian changelog go to share/doc/tovix as well, and
# lintian's overrides to share/lintian/overrides. The Debian changelog is made from CHANGELOG.md
# (packaging/debian/changelog.cmake).
include(GNUInstallDirs)

set(TOVIX_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd units go, relative to the install prefix")
option(TOVIX_DEBIAN_PACKAGE "Install the Debian copyright file and changelog" OFF)
# The package's version is the project version with this Debian revision behind it.
set(TOVIX_DEBIAN_RELEASE 1)
set(TOVIX_DEBIAN_MAINTAINER "The tovix authors <tovix@example.org>")

set(TOVIX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(TOVIX_EXAMPLES_DIR ${CMAKE_CURRENT_LIST_DIR}/../examples)

# tovixConfigureCompressed FILE SOURCE: SOURCE with the project version filled in, as FILE and FILE.gz (gzip -9n,
# as Debian wants). Done when the build is configured, so an install needs no build target;
# CMake configures again whenever SOURCE changes.
function(tovixConfigureCompressed file source)
  configure_file(${source} ${file} @ONLY)
  execute_process(COMMAND gzip -9 -n -k -f ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# The man page carries the project version; installed compressed, as man(1) reads it.
set(TOVIX_MAN_PAGE ${CMAKE_BINARY_DIR}/man/tovix.1)
tovixConfigureCompressed(${TOVIX_MAN_PAGE} ${CMAKE_CURRENT_LIST_DIR}/../docs/tovix.1)

install(TARGETS tovix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TOVIX_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
  ${TOVIX_EXAMPLES_DIR}/content.json
  ${TOVIX_EXAMPLES_DIR}/template.html
  ${TOVIX_EXAMPLES_DIR}/nginx.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tovix/examples)
install(FILES ${TOVIX_PACKAGING_DIR}/tovix.socket ${TOVIX_PACKAGING_DIR}/tovix@.socket DESTINATION ${TOVIX_SYSTEMD_UNITDIR})

# The unit and the configuration depend on the prefix given at install time.
install(CODE "
set(TOVIX_UNIT_TEMPLATE \"${TOVIX_PACKAGING_DIR}/tovix.service.in\")
set(TOVIX_UNIT_STAGING \"${CMAKE_BINARY_DIR}/install-units\")
set(TOVIX_UNITDIR \"${TOVIX_SYSTEMD_UNITDIR}\")
set(TOVIX_RELATIVE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(TOVIX_RELATIVE_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
set(TOVIX_CONFIG_FILES \"${TOVIX_EXAMPLES_DIR}/content.json;${TOVIX_EXAMPLES_DIR}/template.html\")
include(\"${CMAKE_CURRENT_LIST_DIR}/install_units.cmake\")
")

if(TOVIX_DEBIAN_PACKAGE)
  set(TOVIX_DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
  include(${TOVIX_PACKAGING_DIR}/debian/changelog.cmake)
  tovixDebianChangelog(${CMAKE_BINARY_DIR}/debian/changelog.made ${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md
    "${TOVIX_DEBIAN_MAINTAINER}" ${TOVIX_DEBIAN_RELEASE})
  tovixConfigureCompressed(${TOVIX_DEBIAN_CHANGELOG} ${CMAKE_BINARY_DIR}/debian/changelog.made)
  install(FILES ${TOVIX_PACKAGING_DIR}/debian/copyright ${TOVIX_DEBIAN_CHANGELOG}.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tovix)
  install(FILES ${TOVIX_PACKAGING_DIR}/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tovix)
endif()

include(${TOVIX_PACKAGING_DIR}/cpack.cmake OPTIONAL)
