# 64-bit IBM Z (s390x, big-endian) cross build with clang, against Debian's
# cross runtime (libc6-dev-s390x-cross, libstdc++-12-dev-s390x-cross,
# libgcc-12-dev-s390x-cross), linked with the GNU linker of
# binutils-s390x-linux-gnu (lld has no SystemZ support).  Tests and built
# programs run under qemu-s390x from qemu-user.  The big-endian targets are
# where a byte-order mistake in the range event's wire format shows.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BUSXCHG_CROSS_TRIPLE s390x-linux-gnu)
set(BUSXCHG_CROSS_ROOT /usr/${BUSXCHG_CROSS_TRIPLE})
set(BUSXCHG_CROSS_QEMU s390x)
set(BUSXCHG_CROSS_FLAGS "")
set(BUSXCHG_CROSS_LD "-fuse-ld=bfd --ld-path=/usr/bin/${BUSXCHG_CROSS_TRIPLE}-ld")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-clang-cross.cmake)
