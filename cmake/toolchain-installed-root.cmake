# Included by every toolchain file: where an installed copy of it lies, its root.
#
# The toolchain files are also installed by the development package, as
# ROOT/usr/share/busxchg/toolchain-ARCH.cmake beside this one, with ROOT the
# host's / when that architecture's packages are installed (dpkg
# --add-architecture ARCH) or the directory they were unpacked into
# (dpkg-deb -x PACKAGE ROOT).  Used from there, they add ROOT to the roots
# that find_package searches, so find_package(busxchg) finds the packages'
# CMake files with no CMAKE_PREFIX_PATH, which the find root would redirect.
# Used from the source tree, give ROOT as -DCMAKE_FIND_ROOT_PATH=ROOT.
if(CMAKE_CURRENT_LIST_DIR MATCHES "^(.*)/usr/share/busxchg$")
  if(CMAKE_MATCH_1 STREQUAL "")
    list(APPEND CMAKE_FIND_ROOT_PATH /)
  else()
    list(APPEND CMAKE_FIND_ROOT_PATH "${CMAKE_MATCH_1}")
  endif()
endif()
