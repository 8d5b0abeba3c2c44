# Cross-build for every 32-bit Raspberry Pi OS (armhf), the ARMv6 Pi 1 and
# Zero included, with Debian's armel compiler g++-arm-linux-gnueabi:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
#
# Code for ARMv6 in ARM state (no Thumb-2), and every executable linked
# statically. Debian's armhf libraries are built for ARMv7 with Thumb-2, so
# they cannot serve an ARMv6 board; armel's are ARMv5TE. Linked in, they need
# no loader on the board, and the soft-float calling convention of armel stays
# inside the binary, so it runs under a hard-float userland as well.
# Test programs run on the build machine through qemu-arm, with no sysroot.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOF_CROSS_TRIPLET arm-linux-gnueabi)
set(TOF_CROSS_QEMU qemu-arm)
set(TOF_CROSS_STATIC ON)
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm")
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
