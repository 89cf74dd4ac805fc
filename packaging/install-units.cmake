# Runs at install time (component tools): writes the service units with the
# paths of the prefix being installed to, and a table with no entries and
# the loader's environment file where the loader's unit reads them, unless
# they are already there.
#
# Under the prefix /usr the table is /etc/busxchg/exchange.cfg; under any
# other prefix P it is P/etc/busxchg/exchange.cfg, so an install stays in P.
# Set before: BUSXCHG_SOURCE_DIR, BUSXCHG_BINARY_DIR, BUSXCHG_BINDIR, BUSXCHG_LIBEXECDIR (both
# relative to the prefix).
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

foreach(unit xchgload.service busxchg-protocol@.service)
  configure_file("${BUSXCHG_SOURCE_DIR}/packaging/systemd/${unit}.in"
                 "${BUSXCHG_BINARY_DIR}/units${prefix}/${unit}" @ONLY)
  file(INSTALL "${BUSXCHG_BINARY_DIR}/units${prefix}/${unit}" DESTINATION "${unitdir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The table and the loader's environment file are the device's own: a
# second install keeps them.
foreach(conf exchange.cfg xchgload.conf)
  set(file "$ENV{DESTDIR}${BUSXCHG_CONFDIR}/${conf}")
  if(EXISTS "${file}")
    message(STATUS "Up-to-date (kept): ${file}")
  else()
    file(INSTALL "${BUSXCHG_SOURCE_DIR}/packaging/${conf}" DESTINATION "${BUSXCHG_CONFDIR}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
file(MAKE_DIRECTORY "$ENV{DESTDIR}${BUSXCHG_PROTOCOL_DIR}")
