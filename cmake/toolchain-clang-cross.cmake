# The part every clang cross build shares, included by the toolchain file of
# each target after it has set:
#   BUSXCHG_CROSS_TRIPLE  the target triple (clang's target, Debian's multiarch
#                         tuple and the directory of its cross runtime)
#   BUSXCHG_CROSS_ROOT    the cross runtime, /usr/<triple>: the sysroot the
#                         libraries are found in and qemu-user's -L
#   BUSXCHG_CROSS_FLAGS   compile flags of the target (may be empty)
#   BUSXCHG_CROSS_LD      linker flags naming the linker
# Built programs run under the emulator qemu-${BUSXCHG_CROSS_QEMU} (the
# target's name in qemu-user).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${BUSXCHG_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${BUSXCHG_CROSS_TRIPLE})
set(CMAKE_C_FLAGS_INIT "${BUSXCHG_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${BUSXCHG_CROSS_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${BUSXCHG_CROSS_LD}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${BUSXCHG_CROSS_LD}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${BUSXCHG_CROSS_LD}")

# The packages' libraries of this architecture lie in lib/<tuple>.
set(CMAKE_LIBRARY_ARCHITECTURE ${BUSXCHG_CROSS_TRIPLE})
# Found under the cross runtime, and under any root given with
# -DCMAKE_FIND_ROOT_PATH (kept: appended to, not replaced).
list(APPEND CMAKE_FIND_ROOT_PATH ${BUSXCHG_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, test discovery and the tests' own runs of built programs go
# through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${BUSXCHG_CROSS_QEMU} -L ${BUSXCHG_CROSS_ROOT})

include(${CMAKE_CURRENT_LIST_DIR}/toolchain-installed-root.cmake)
