# Cross-build for 64-bit ARM Linux (Debian arm64: AArch64, the 64-bit
# Raspberry Pi OS on the Pi 3, 4 and 5) with Debian's g++-aarch64-linux-gnu:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Test programs run on the build machine through qemu-aarch64 (Debian's
# qemu-user), which finds the arm64 loader and libraries in the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TOF_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TOF_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOF_CROSS_TRIPLET}-g++)

# Debian installs the target's libc and libstdc++ here (libc6-dev-arm64-cross).
set(TOF_CROSS_SYSROOT /usr/${TOF_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${TOF_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TOF_QEMU_AARCH64 qemu-aarch64)
if(TOF_QEMU_AARCH64)
    # -L: where the emulated program's /lib/ld-linux-aarch64.so.1 and its
    # libraries are looked up.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TOF_QEMU_AARCH64} -L ${TOF_CROSS_SYSROOT})
endif()
