# Cross build for the plug's board: big-endian MIPS32, Linux, Debian's
# mips-linux-gnu cross compiler.  Libraries built for the board (mbed TLS,
# GoogleTest) are looked up under PLUGD_TARGET_PREFIX as well as the cross
# compiler's own tree; nothing of the host's is linked in.
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
#         -DPLUGD_TARGET_PREFIX=$PWD/build-mips-deps/prefix
#
# scripts/cross-build.sh does all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(PLUGD_TARGET_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${PLUGD_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PLUGD_TARGET_TRIPLE}-g++)

# try_compile projects read this file again: keep the prefix for them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLUGD_TARGET_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${PLUGD_TARGET_TRIPLE})
if(PLUGD_TARGET_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PLUGD_TARGET_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (unit tests, test discovery) run under user emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L /usr/${PLUGD_TARGET_TRIPLE})
