# Debian packages of the build's architecture, one per install component:
#
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr [-DCMAKE_TOOLCHAIN_FILE=...]
#   cmake --build build-deb --target package
#
# libbusxchg1         the library and its SONAME link            (component runtime)
# libbusxchg-dev      header, unversioned link, .pc, CMake, manual pages,
#                     toolchain files, examples                  (component development)
# busxchg-tools       every program, its manual page, units      (component tools)
# libsyssvc1          the stand-in system services, runtime      (component syssvc)
# busxchg-syssvc-dev  its link, .pc and CMake target             (component syssvc_dev)
# python3-busxchg     the Python package (architecture all)      (component python)
# busxchg-modbus      the Modbus TCP server xchgmodbus, where libmodbus is found (component modbus)
# busxchg-web         xchgweb, its page, manual page and unit    (component web; with civetweb)
# busxchg-mqtt        the MQTT bridge xchgmqtt, its unit and examples,
#                     where the target's libmosquitto is found    (component mqtt)
#
# Each comes with a -dbgsym package (.ddeb) holding the debug information
# the packaged binaries are stripped of.  Every package carries the
# copyright file and the changelog in /usr/share/doc/PACKAGE; the libraries'
# packages a shlibs file, a symbols file and the ldconfig trigger.  `lintian` accepts them
# on every architecture (tests/install/readme-commands runs it).
#
# The packages' Depends on the C and C++ runtime are written here, not
# computed by dpkg-shlibdeps, which cannot see the cross runtimes; the
# package check (packaging/check-debs) compares them with what the binaries
# need.

set(BUSXCHG_PACKAGE_MAINTAINER "libbusxchg developers <maintainers@libbusxchg.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME busxchg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libbusxchg")
set(CPACK_PACKAGE_CONTACT "${BUSXCHG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Installed with DESTDIR, so that install-time paths (the units' ExecStart,
# the table) are the target's own.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(BUSXCHG_DEB_COMPONENTS runtime development tools syssvc syssvc_dev python)
# busxchg-modbus where xchgmodbus is built (libmodbus for the architecture).
if(BUSXCHG_HAVE_MODBUS)
  list(APPEND BUSXCHG_DEB_COMPONENTS modbus)
endif()
if(BUSXCHG_WEB)
  list(APPEND BUSXCHG_DEB_COMPONENTS web)
endif()
if(TARGET xchgmqtt)
  list(APPEND BUSXCHG_DEB_COMPONENTS mqtt)
endif()
set(CPACK_COMPONENTS_ALL ${BUSXCHG_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BUSXCHG_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SOURCE busxchg)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries, their debug information in NAME-dbgsym packages.  The
# host's GNU objcopy knows only x86; llvm-objcopy (with clang) knows every
# target, so the armhf and s390x packages are split with it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
if(NOT BUSXCHG_DEB_ARCH MATCHES "^(amd64|i386)$")
  find_program(BUSXCHG_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
  set(CPACK_OBJCOPY_EXECUTABLE ${BUSXCHG_LLVM_OBJCOPY})
endif()
# A shlibs file for each library package, so that dpkg-shlibdeps finds the
# package of a program linked against them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(BUSXCHG_DEB_VERSION "${PROJECT_VERSION}")
set(BUSXCHG_DEB_CRUNTIME "libc6 (>= 2.34)")
set(BUSXCHG_DEB_CXXRUNTIME "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")

# The changelog (gzip -9n, as Debian's tools compress it) and the copyright
# file in every package's documentation directory.
set(BUSXCHG_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${BUSXCHG_DEB_CHANGELOG}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${BUSXCHG_DEB_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(busxchg_changelog ALL DEPENDS ${BUSXCHG_DEB_CHANGELOG})

# ldconfig runs through its trigger: CPack would write postinst and postrm
# scripts that call it, which Debian has replaced by the trigger.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/lib/triggers "activate-noawait ldconfig\n")

# Each library package's symbols file (packaging/symbols/PACKAGE): every
# exported symbol with the version that brought it, so that a program built
# against the library depends on the oldest version that has what it uses.
# packaging/check-debs compares the list with what the library exports.
foreach(_lib libbusxchg1 libsyssvc1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/symbols/${_lib} ${PROJECT_BINARY_DIR}/packaging/${_lib}/symbols
                 COPYONLY)
endforeach()

macro(busxchg_deb component name section summary)
  string(TOUPPER ${component} _up)
  set(CPACK_DEBIAN_${_up}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${_up}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${_up}_DESCRIPTION "${summary}")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${BUSXCHG_DEB_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
endmacro()

busxchg_deb(runtime libbusxchg1 libs
  "process data exchange between gateway protocol processes\n\
Shared library through which the protocol processes of a gateway exchange\n\
process data in System V shared memory. It calls two functions of the\n\
device's system-services library, which the host program supplies.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${BUSXCHG_DEB_CXXRUNTIME}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/lib/triggers
    ${PROJECT_BINARY_DIR}/packaging/libbusxchg1/symbols)

busxchg_deb(development libbusxchg-dev libdevel
  "process data exchange between gateway protocol processes (development)\n\
The header busxchg.h, the link library, the pkg-config file busxchg.pc, the\n\
CMake package (find_package(busxchg), target busxchg::busxchg), the manual\n\
pages busxchg(3), the toolchain files for building programs for i386,\n\
armhf, s390x and mips, and the demo's protocol processes as examples.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libbusxchg1 (= ${BUSXCHG_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "busxchg-syssvc-dev (= ${BUSXCHG_DEB_VERSION})")

busxchg_deb(tools busxchg-tools misc
  "process data exchange between gateway protocol processes (programs)\n\
The exchange table loader xchgload, which runs once at system start, the\n\
other programs of libbusxchg with their manual pages, and the systemd units\n\
xchgload.service and busxchg-protocol@.service.")
# libsyssvc1 is the device's system-services library, or the stand-in.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1, ${BUSXCHG_DEB_CXXRUNTIME}")
# The loader's table is the device's own: dpkg keeps local changes to it.
string(REGEX REPLACE "/+$" "" BUSXCHG_DEB_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(BUSXCHG_DEB_PREFIX STREQUAL "/usr")
  set(BUSXCHG_DEB_TABLE /etc/busxchg/exchange.cfg)
else()
  set(BUSXCHG_DEB_TABLE ${BUSXCHG_DEB_PREFIX}/etc/busxchg/exchange.cfg)
endif()
get_filename_component(BUSXCHG_DEB_CONFDIR ${BUSXCHG_DEB_TABLE} DIRECTORY)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/tools/conffiles
     "${BUSXCHG_DEB_TABLE}\n${BUSXCHG_DEB_CONFDIR}/xchgload.conf\n")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/tools/conffiles)

if(BUSXCHG_HAVE_MODBUS)
  busxchg_deb(modbus busxchg-modbus net
    "process data exchange between gateway protocol processes (Modbus TCP)\n\
The Modbus TCP server xchgmodbus, a protocol process of the exchange on\n\
libmodbus, with its manual page, the systemd unit xchgmodbus.service, its\n\
options file and an example map.")
  set(CPACK_DEBIAN_MODBUS_PACKAGE_DEPENDS
      "busxchg-tools (= ${BUSXCHG_DEB_VERSION}), libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1, libmodbus5 (>= 3.1.6), ${BUSXCHG_DEB_CXXRUNTIME}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/modbus/conffiles "${BUSXCHG_MODBUS_CONFFILE}\n")
  set(CPACK_DEBIAN_MODBUS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/modbus/conffiles)
endif()

# The web view, where the build has civetweb: a package of its own, so that
# the tools need no web server.
if(BUSXCHG_WEB)
  busxchg_deb(web busxchg-web misc
    "process data exchange between gateway protocol processes (web view)\n\
The live, read-only web view xchgweb of a running exchange, with its page,\n\
its manual page and the systemd unit xchgweb.service (not enabled).")
  set(CPACK_DEBIAN_WEB_PACKAGE_DEPENDS
      "libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1, libcivetweb1 (>= 1.15), ${BUSXCHG_DEB_CXXRUNTIME}")
  set(CPACK_DEBIAN_WEB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/web/postinst)
endif()

# The stand-in is named after its SONAME, as the device's library is: the
# two are the same package to dpkg, and a device installs its own.
busxchg_deb(syssvc libsyssvc1 libs
  "stand-in system services for hosts and tests (not for a device)\n\
A stand-in for the device's system-services library libsyssvc, for hosts and\n\
tests: Scf_getSupportedFieldbusNum returns SYSSVC_FIELDBUS_NUM (0 to 6) or 6,\n\
sys_clock_ms the monotonic clock. A device has its own library instead.")
set(CPACK_DEBIAN_SYSSVC_PACKAGE_DEPENDS "${BUSXCHG_DEB_CRUNTIME}")
set(CPACK_DEBIAN_SYSSVC_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/lib/triggers
    ${PROJECT_BINARY_DIR}/packaging/libsyssvc1/symbols)

busxchg_deb(syssvc_dev busxchg-syssvc-dev libdevel
  "stand-in system services for hosts and tests (development)\n\
The link library of the stand-in libsyssvc1 with busxchg-syssvc.pc and the\n\
CMake target busxchg::syssvc, with which a host program links libbusxchg\n\
and the stand-in in one step. Not for a device.")
set(CPACK_DEBIAN_SYSSVC_DEV_PACKAGE_DEPENDS
    "libsyssvc1 (= ${BUSXCHG_DEB_VERSION}), libbusxchg-dev (= ${BUSXCHG_DEB_VERSION})")

# The Python package is pure Python: one package (architecture all) for
# every architecture.  It finds the library, the system services and the
# loader on the system's paths.
busxchg_deb(python python3-busxchg python
  "process data exchange between gateway protocol processes (Python test benches)\n\
The Python package busxchg: the library over ctypes (protocols, input writes,\n\
supervised reads, range events, the exchange table) and a pytest plugin whose\n\
fixture busxchg_system runs each test in an isolated system of its own.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any (>= 3.9), libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "busxchg-tools (= ${BUSXCHG_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest")

if(TARGET xchgmqtt)
  busxchg_deb(mqtt busxchg-mqtt net
    "MQTT bridge for the gateway's process data exchange\n\
The protocol process xchgmqtt publishes the typed points of one protocol to\n\
an MQTT broker as retained JSON (value, quality, age, time) and writes the\n\
values a broker sends to its set topics into the exchange; with its unit\n\
xchgmqtt.service, an example points file and a broker configuration.")
  set(CPACK_DEBIAN_MQTT_PACKAGE_DEPENDS
      "busxchg-tools (= ${BUSXCHG_DEB_VERSION}), libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1, libmosquitto1 (>= 2.0.11), ${BUSXCHG_DEB_CXXRUNTIME}")
  set(CPACK_DEBIAN_MQTT_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/mqtt/conffiles "${BUSXCHG_DEB_CONFDIR}/xchgmqtt.conf\n")
  set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/mqtt/conffiles)
endif()

# What CPack cannot do itself (the ldconfig trigger in place of its scripts,
# sound -dbgsym packages) is done to its packages afterwards.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/finish-debs.cmake)
set(CPACK_BUSXCHG_FINISH_DEBS ${PROJECT_SOURCE_DIR}/packaging/finish-debs)

# A source package (target package_source) holds what a clone holds.  The
# patterns are regular expressions, written to CPackSourceConfig.cmake with
# their backslashes doubled again.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/out/" "\\\\.swp$")

include(CPack)
