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
set(CMAKE_SYSTEM_PROCESSOR mips)
set(BUSXCHG_CROSS_TRIPLE mips-linux-gnu)
set(BUSXCHG_CROSS_ROOT /usr/${BUSXCHG_CROSS_TRIPLE})
set(BUSXCHG_CROSS_QEMU mips)
set(BUSXCHG_CROSS_FLAGS "-march=mips32r2")
set(BUSXCHG_CROSS_LD "-fuse-ld=bfd --ld-path=/usr/bin/${BUSXCHG_CROSS_TRIPLE}-ld")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-clang-cross.cmake)
