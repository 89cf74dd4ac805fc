# 32-bit MIPS (big-endian, MIPS32 release 2, o32, hard float) cross build
# with clang, against Debian's cross runtime (libc6-dev-mips-cross,
# libstdc++-12-dev-mips-cross, libgcc-12-dev-mips-cross), linked with the
# GNU linker of binutils-mips-linux-gnu (lld cannot link the position-
# dependent unwind tables of the cross libgcc into a shared library).
# Tests and built programs run under qemu-mips from qemu-user.  A 32-bit
# big-endian target without lock-free 64-bit atomics, like many gateway
# cores; Debian no longer ships packages for it, so it is built and tested
# only.
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(BUSXCHG_MIPS_TRIPLE mips-linux-gnu)
set(BUSXCHG_MIPS_ROOT /usr/${BUSXCHG_MIPS_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${BUSXCHG_MIPS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${BUSXCHG_MIPS_TRIPLE})
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")
set(BUSXCHG_MIPS_LD "-fuse-ld=bfd --ld-path=/usr/bin/${BUSXCHG_MIPS_TRIPLE}-ld")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${BUSXCHG_MIPS_LD}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${BUSXCHG_MIPS_LD}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${BUSXCHG_MIPS_LD}")

set(CMAKE_LIBRARY_ARCHITECTURE ${BUSXCHG_MIPS_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH ${BUSXCHG_MIPS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L ${BUSXCHG_MIPS_ROOT})

# Installed by the development package as
# ROOT/usr/share/busxchg/toolchain-mips.cmake: used from there it adds ROOT
# to the roots find_package searches, as toolchain-armhf.cmake describes.
if(CMAKE_CURRENT_LIST_DIR MATCHES "^(.*)/usr/share/busxchg$")
  if(CMAKE_MATCH_1 STREQUAL "")
    list(APPEND CMAKE_FIND_ROOT_PATH /)
  else()
    list(APPEND CMAKE_FIND_ROOT_PATH "${CMAKE_MATCH_1}")
  endif()
endif()
