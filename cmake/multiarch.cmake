# The Debian architecture and multiarch tuple of the build's target, and the
# multiarch library directory under the prefix /usr for every target.
# GNUInstallDirs picks lib/<tuple> only for native builds; a cross build (the
# toolchain files) would install to lib, where a Debian system of that
# architecture does not put its libraries.  Included before GNUInstallDirs.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(BUSXCHG_DEB_ARCH amd64)
  set(BUSXCHG_MULTIARCH x86_64-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  set(BUSXCHG_DEB_ARCH i386)
  set(BUSXCHG_MULTIARCH i386-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*|armhf)$")
  set(BUSXCHG_DEB_ARCH armhf)
  set(BUSXCHG_MULTIARCH arm-linux-gnueabihf)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
  set(BUSXCHG_DEB_ARCH s390x)
  set(BUSXCHG_MULTIARCH s390x-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "mips")
  set(BUSXCHG_DEB_ARCH mips)
  set(BUSXCHG_MULTIARCH mips-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(BUSXCHG_DEB_ARCH arm64)
  set(BUSXCHG_MULTIARCH aarch64-linux-gnu)
else()
  set(BUSXCHG_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  set(BUSXCHG_MULTIARCH "")
endif()

if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND BUSXCHG_MULTIARCH AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${BUSXCHG_MULTIARCH} CACHE PATH "Object code libraries (LIBDIR)")
endif()
