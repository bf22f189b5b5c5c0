# Cross-compiling for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu, against the arm64
# packages of the dependencies (dpkg --add-architecture arm64; libutf8proc-dev:arm64,
# libgtest-dev:arm64). Debian installs those beside the host's: headers in /usr/include, shared by
# every architecture, libraries and CMake packages in /usr/lib/aarch64-linux-gnu.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The test programs and the tovix binary that the end-to-end tests start run under qemu-user
# (TOVIX_EMULATOR). They load the arm64 C library of the libc6:arm64 package, which the library
# packages above bring, through its own loader (/lib/ld-linux-aarch64.so.1). Not the cross
# toolchain's root (qemu-aarch64 -L /usr/aarch64-linux-gnu): its older loader finds the newer C
# library first and hangs at the first thread a program starts.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries of the target only: the host's /usr/lib/x86_64-linux-gnu must never be linked.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(TOVIX_EMULATOR qemu-aarch64 CACHE STRING
  "How the build machine runs the target's programs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVIX_EMULATOR})
