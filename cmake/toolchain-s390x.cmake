# 64-bit IBM Z (s390x, big-endian) cross build with clang, against Debian's
# cross runtime (libc6-dev-s390x-cross, libstdc++-12-dev-s390x-cross,
# libgcc-12-dev-s390x-cross), linked with the GNU linker of
# binutils-s390x-linux-gnu (lld has no SystemZ support).  Tests and built
# programs run under qemu-s390x from qemu-user.  The big-endian targets are
# where a byte-order mistake in the range event's wire format shows.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(BUSXCHG_S390X_TRIPLE s390x-linux-gnu)
set(BUSXCHG_S390X_ROOT /usr/${BUSXCHG_S390X_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${BUSXCHG_S390X_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${BUSXCHG_S390X_TRIPLE})
set(BUSXCHG_S390X_LD "-fuse-ld=bfd --ld-path=/usr/bin/${BUSXCHG_S390X_TRIPLE}-ld")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${BUSXCHG_S390X_LD}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${BUSXCHG_S390X_LD}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${BUSXCHG_S390X_LD}")

set(CMAKE_LIBRARY_ARCHITECTURE ${BUSXCHG_S390X_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH ${BUSXCHG_S390X_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${BUSXCHG_S390X_ROOT})

# Installed by the development package as
# ROOT/usr/share/busxchg/toolchain-s390x.cmake: used from there it adds ROOT
# to the roots find_package searches, as toolchain-armhf.cmake describes.
if(CMAKE_CURRENT_LIST_DIR MATCHES "^(.*)/usr/share/busxchg$")
  if(CMAKE_MATCH_1 STREQUAL "")
    list(APPEND CMAKE_FIND_ROOT_PATH /)
  else()
    list(APPEND CMAKE_FIND_ROOT_PATH "${CMAKE_MATCH_1}")
  endif()
endif()
