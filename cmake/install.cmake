# Install layout and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]
#     bin/tovix, share/man/man1/tovix.1, share/tovix/examples/*, lib/systemd/system/tovix.service
#
# With -DTOVIX_INSTALL_CONFIG=ON (the package build does this) the example content and template are
# also installed as the service's configuration, /etc/tovix/content.json and /etc/tovix/template.html.
include(GNUInstallDirs)

set(TOVIX_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, relative to the install prefix")
option(TOVIX_INSTALL_CONFIG "Install the example content and template under /etc/tovix" OFF)

set(TOVIX_EXAMPLES
  ${CMAKE_CURRENT_LIST_DIR}/../examples/content.json
  ${CMAKE_CURRENT_LIST_DIR}/../examples/template.html
  ${CMAKE_CURRENT_LIST_DIR}/../examples/nginx.conf)

install(TARGETS tovix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../docs/tovix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TOVIX_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tovix/examples)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/tovix.service DESTINATION ${TOVIX_SYSTEMD_UNITDIR})

if(TOVIX_INSTALL_CONFIG)
  # The unit names these paths, so they are fixed whatever the prefix.
  install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/../examples/content.json
    ${CMAKE_CURRENT_LIST_DIR}/../examples/template.html
    DESTINATION /etc/tovix)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../packaging/cpack.cmake OPTIONAL)
