# Run by `cmake --install`: writes tovix.service and tovix@.service for the prefix of this install and puts the
# example content and template in place as the service's configuration, unless they are there.
# The caller sets TOVIX_UNIT_TEMPLATE, TOVIX_UNIT_STAGING, TOVIX_UNITDIR, TOVIX_RELATIVE_BINDIR,
# TOVIX_RELATIVE_SYSCONFDIR and TOVIX_CONFIG_FILES.

# An install directory made absolute as GNUInstallDirs does: relative ones go under the prefix,
# except that /etc serves the prefixes / and /usr.
function(tovixFullDir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr)?/?$")
    set(full "/etc")
  else()
    string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(full "${prefix}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

tovixFullDir(TOVIX_BINDIR "${TOVIX_RELATIVE_BINDIR}")
tovixFullDir(TOVIX_SYSCONFDIR "${TOVIX_RELATIVE_SYSCONFDIR}")
tovixFullDir(unitDir "${TOVIX_UNITDIR}")

# The one service on port 9999 with /etc/tovix, and the template whose instance is the port, each
# instance reading its own folder of /etc/tovix.
set(TOVIX_UNIT_DESCRIPTION "")
set(TOVIX_UNIT_SOCKET "tovix.socket")
set(TOVIX_UNIT_PORT "9999")
set(TOVIX_UNIT_CONFIG "${TOVIX_SYSCONFDIR}/tovix")
configure_file("${TOVIX_UNIT_TEMPLATE}" "${TOVIX_UNIT_STAGING}/tovix.service" @ONLY)
set(TOVIX_UNIT_DESCRIPTION " on port %i")
set(TOVIX_UNIT_SOCKET "tovix@%i.socket")
set(TOVIX_UNIT_PORT "%i")
set(TOVIX_UNIT_CONFIG "${TOVIX_SYSCONFDIR}/tovix/%i")
configure_file("${TOVIX_UNIT_TEMPLATE}" "${TOVIX_UNIT_STAGING}/tovix@.service" @ONLY)
file(INSTALL "${TOVIX_UNIT_STAGING}/tovix.service" "${TOVIX_UNIT_STAGING}/tovix@.service" DESTINATION "${unitDir}")

# An administrator's configuration is never replaced.
foreach(config IN LISTS TOVIX_CONFIG_FILES)
  get_filename_component(name "${config}" NAME)
  if(EXISTS "$ENV{DESTDIR}${TOVIX_SYSCONFDIR}/tovix/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${TOVIX_SYSCONFDIR}/tovix/${name}")
  else()
    file(INSTALL "${config}" DESTINATION "${TOVIX_SYSCONFDIR}/tovix")
  endif()
endforeach()
