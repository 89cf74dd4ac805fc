# 32-bit ARM (armhf: ARMv7-A, hard float) cross build with clang, against
# Debian's cross runtime (libc6-dev-armhf-cross, libstdc++-12-dev-armhf-cross,
# libgcc-12-dev-armhf-cross), linked with lld.  Tests and built programs run
# under qemu-arm from qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(BUSXCHG_ARM_TRIPLE arm-linux-gnueabihf)
set(BUSXCHG_ARM_ROOT /usr/${BUSXCHG_ARM_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${BUSXCHG_ARM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${BUSXCHG_ARM_TRIPLE})
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
# The host's binutils cannot link ARM objects; lld can.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")

# The packages' libraries of this architecture lie in lib/<tuple>.
set(CMAKE_LIBRARY_ARCHITECTURE ${BUSXCHG_ARM_TRIPLE})
# Found under the cross runtime, and under any root given with
# -DCMAKE_FIND_ROOT_PATH (kept: appended to, not replaced).
list(APPEND CMAKE_FIND_ROOT_PATH ${BUSXCHG_ARM_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, test discovery and the tests' own runs of built programs go
# through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${BUSXCHG_ARM_ROOT})

# This file is also installed by the development package, as
# ROOT/usr/share/busxchg/toolchain-armhf.cmake, with ROOT the host's / when
# the armhf packages are installed (dpkg --add-architecture armhf) or the
# directory they were unpacked into (dpkg-deb -x PACKAGE ROOT).  Used from
# there, it adds ROOT to the roots that find_package searches, so
# find_package(busxchg) finds the packages' CMake files with no
# CMAKE_PREFIX_PATH, which the find root would redirect.  Used from the
# source tree, give ROOT as -DCMAKE_FIND_ROOT_PATH=ROOT.
if(CMAKE_CURRENT_LIST_DIR MATCHES "^(.*)/usr/share/busxchg$")
  if(CMAKE_MATCH_1 STREQUAL "")
    list(APPEND CMAKE_FIND_ROOT_PATH /)
  else()
    list(APPEND CMAKE_FIND_ROOT_PATH "${CMAKE_MATCH_1}")
  endif()
endif()
