# Debian packages of the build's architecture, one per install component:
#
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr [-DCMAKE_TOOLCHAIN_FILE=...]
#   cmake --build build-deb --target package
#
# libbusxchg1     the library and its SONAME link        (component runtime)
# libbusxchg-dev  header, unversioned link, .pc, CMake   (component development)
# busxchg-tools   every program, its manual page, units  (component tools)
# busxchg-syssvc  the stand-in system services           (component syssvc)
# python3-busxchg the Python package (arch all)           (component python)
#
# The packages' Depends on the C and C++ runtime are written here, not
# computed by dpkg-shlibdeps, which cannot see the cross runtimes; the
# package check (packaging/check-debs) compares them with what the binaries
# need.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(BUSXCHG_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  set(BUSXCHG_DEB_ARCH i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*|armhf)$")
  set(BUSXCHG_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(BUSXCHG_DEB_ARCH arm64)
else()
  set(BUSXCHG_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(BUSXCHG_PACKAGE_MAINTAINER "libbusxchg developers <busxchg@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME busxchg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libbusxchg")
set(CPACK_PACKAGE_CONTACT "${BUSXCHG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Installed with DESTDIR, so that install-time paths (the units' ExecStart,
# the table) are the target's own.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools syssvc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BUSXCHG_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(BUSXCHG_DEB_VERSION "${PROJECT_VERSION}")
set(BUSXCHG_DEB_CRUNTIME "libc6 (>= 2.34)")
set(BUSXCHG_DEB_CXXRUNTIME "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libbusxchg1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${BUSXCHG_DEB_CXXRUNTIME}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "process data exchange between gateway protocol processes\n\
Shared library through which the protocol processes of a gateway exchange\n\
process data in System V shared memory. It calls two functions of the\n\
device's system-services library, which the host program supplies.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbusxchg-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libbusxchg1 (= ${BUSXCHG_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "busxchg-syssvc (= ${BUSXCHG_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "process data exchange between gateway protocol processes (development files)\n\
The header busxchg.h, the link library, the pkg-config file busxchg.pc and\n\
the CMake package (find_package(busxchg), target busxchg::busxchg).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME busxchg-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
# libsyssvc1 is the device's system-services library, or the stand-in.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1, ${BUSXCHG_DEB_CXXRUNTIME}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "process data exchange between gateway protocol processes (programs)\n\
The exchange table loader xchgload, which runs once at system start, the\n\
other programs of libbusxchg with their manual pages, and the systemd units\n\
xchgload.service and busxchg-protocol@.service.")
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

set(CPACK_DEBIAN_SYSSVC_PACKAGE_NAME busxchg-syssvc)
set(CPACK_DEBIAN_SYSSVC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SYSSVC_PACKAGE_DEPENDS "${BUSXCHG_DEB_CRUNTIME}")
# It takes the place of the device's library, so the two never meet.
set(CPACK_DEBIAN_SYSSVC_PACKAGE_PROVIDES "libsyssvc1")
set(CPACK_DEBIAN_SYSSVC_PACKAGE_CONFLICTS "libsyssvc1")
set(CPACK_COMPONENT_SYSSVC_DESCRIPTION
  "stand-in system services for hosts and tests (not for a device)\n\
A stand-in for the device's system-services library libsyssvc, for hosts and\n\
tests: Scf_getSupportedFieldbusNum returns SYSSVC_FIELDBUS_NUM (0 to 6) or 6,\n\
sys_clock_ms the monotonic clock. A device has its own library instead. With\n\
busxchg-syssvc.pc and the CMake target busxchg::syssvc a host program links\n\
libbusxchg and the stand-in in one step.")

# ---- python3-busxchg: the Python package (component python, python/) ------
# Pure Python: one package for every architecture.  It finds the library,
# the system services and the loader on the system's paths.
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-busxchg)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.9), libbusxchg1 (= ${BUSXCHG_DEB_VERSION}), libsyssvc1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "busxchg-tools (= ${BUSXCHG_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "process data exchange between gateway protocol processes (Python test benches)\n\
The Python package busxchg: the library over ctypes (protocols, input writes,\n\
supervised reads, range events, the exchange table) and a pytest plugin whose\n\
fixture busxchg_system runs each test in an isolated system of its own.")
# ---- end of python3-busxchg ------------------------------------------------

# A source package (target package_source) holds what a clone holds.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build[^/]*/" "/out/" "\\.swp$")

include(CPack)
