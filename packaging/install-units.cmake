# Runs at install time, for each component with service units: writes the
# units BUSXCHG_UNITS (from packaging/systemd/UNIT.in) with the paths of the
# prefix being installed to, and the settings files BUSXCHG_CONFS (paths
# below packaging/) where the units read them, unless they are already
# there.
#
# Under the prefix /usr the settings are in /etc/busxchg; under any other
# prefix P in P/etc/busxchg, so an install stays in P.  The loader's table is
# exchange.cfg there.
# Set before: BUSXCHG_SOURCE_DIR, BUSXCHG_BINARY_DIR, BUSXCHG_UNITS,
# BUSXCHG_CONFS, BUSXCHG_BINDIR and BUSXCHG_LIBEXECDIR (both relative to the
# prefix; BUSXCHG_LIBEXECDIR empty for a component that has no protocol
# processes' directory to make).
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(BUSXCHG_CONFDIR /etc/busxchg)
else()
  set(BUSXCHG_CONFDIR "${prefix}/etc/busxchg")
endif()
set(BUSXCHG_TABLE "${BUSXCHG_CONFDIR}/exchange.cfg")
set(BUSXCHG_BINDIR "${prefix}/${BUSXCHG_BINDIR}")
set(BUSXCHG_PROTOCOL_DIR "${prefix}/${BUSXCHG_LIBEXECDIR}/busxchg")
# file(INSTALL) puts DESTDIR in front of its destination itself.
set(unitdir "${prefix}/lib/systemd/system")

foreach(unit IN LISTS BUSXCHG_UNITS)
  configure_file("${BUSXCHG_SOURCE_DIR}/packaging/systemd/${unit}.in"
                 "${BUSXCHG_BINARY_DIR}/units${prefix}/${unit}" @ONLY)
  file(INSTALL "${BUSXCHG_BINARY_DIR}/units${prefix}/${unit}" DESTINATION "${unitdir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The settings are the device's own: a second install keeps them.
foreach(conf IN LISTS BUSXCHG_CONFS)
  get_filename_component(name "${conf}" NAME)
  set(file "$ENV{DESTDIR}${BUSXCHG_CONFDIR}/${name}")
  if(EXISTS "${file}")
    message(STATUS "Up-to-date (kept): ${file}")
  else()
    file(INSTALL "${BUSXCHG_SOURCE_DIR}/packaging/${conf}" DESTINATION "${BUSXCHG_CONFDIR}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
if(NOT BUSXCHG_LIBEXECDIR STREQUAL "")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${BUSXCHG_PROTOCOL_DIR}")
endif()
