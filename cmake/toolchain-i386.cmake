# 32-bit x86 (i386) build with the host's g++ and its multilib support
# (Debian: g++-multilib).  The programs run natively on an x86_64 host.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# 32-bit libraries of other packages, if any are looked up, are the
# multiarch ones (libfoo:i386) or lib32 (CMake searches it for 32-bit builds).
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# This file is also installed by the development package, as
# ROOT/usr/share/busxchg/toolchain-i386.cmake, with ROOT the host's / when
# the i386 packages are installed (dpkg --add-architecture i386) or the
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
