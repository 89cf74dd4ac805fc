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

# Used from the development package's copy, it finds that package's root
# (toolchain-installed-root.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-installed-root.cmake)
