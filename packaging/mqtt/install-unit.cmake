# Runs at install time (component mqtt): writes xchgmqtt.service with the
# paths of the prefix being installed to, and the bridge's settings file
# where the unit reads it, unless it is already there (as
# packaging/install-units.cmake does for the loader).
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(BUSXCHG_CONFDIR /etc/busxchg)
else()
  set(BUSXCHG_CONFDIR "${prefix}/etc/busxchg")
endif()
set(BUSXCHG_BINDIR "${prefix}/${BUSXCHG_BINDIR}")
configure_file("${BUSXCHG_SOURCE_DIR}/packaging/systemd/xchgmqtt.service.in"
               "${BUSXCHG_BINARY_DIR}/units${prefix}/xchgmqtt.service" @ONLY)
file(INSTALL "${BUSXCHG_BINARY_DIR}/units${prefix}/xchgmqtt.service" DESTINATION "${prefix}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(EXISTS "$ENV{DESTDIR}${BUSXCHG_CONFDIR}/xchgmqtt.conf")
  message(STATUS "Up-to-date (kept): $ENV{DESTDIR}${BUSXCHG_CONFDIR}/xchgmqtt.conf")
else()
  file(INSTALL "${BUSXCHG_SOURCE_DIR}/packaging/mqtt/xchgmqtt.conf" DESTINATION "${BUSXCHG_CONFDIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
