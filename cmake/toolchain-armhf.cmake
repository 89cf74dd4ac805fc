# 32-bit ARM (armhf: ARMv7-A, hard float) cross build with clang, against
# Debian's cross runtime (libc6-dev-armhf-cross, libstdc++-12-dev-armhf-cross,
# libgcc-12-dev-armhf-cross), linked with lld.  Tests and built programs run
# under qemu-arm from qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(BUSXCHG_CROSS_TRIPLE arm-linux-gnueabihf)
set(BUSXCHG_CROSS_ROOT /usr/${BUSXCHG_CROSS_TRIPLE})
set(BUSXCHG_CROSS_QEMU arm)
set(BUSXCHG_CROSS_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
# The host's binutils cannot link ARM objects; lld can.
set(BUSXCHG_CROSS_LD "-fuse-ld=lld")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-clang-cross.cmake)
