# Cross build for the box's aarch64 Linux with Debian's own cross compiler and the arm64
# multiarch development packages (scripts/setup aarch64 installs both):
#
#   cmake -S . -B build-aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
#
# Multiarch keeps the arm64 libraries beside the machine's own (/usr/lib/aarch64-linux-gnu,
# /usr/include/aarch64-linux-gnu), so there is no separate sysroot: the cross compiler searches
# those folders itself, CMake finds packages there through the library architecture, and
# pkg-config is pointed at the arm64 .pc files only. Tests built this way run under user-mode
# emulation (Debian's qemu-user-static), which also finds the arm64 loader in /lib.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Tools run on this machine; libraries, headers and packages are the arm64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(ZARN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZARN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARN_QEMU_AARCH64})
endif()
