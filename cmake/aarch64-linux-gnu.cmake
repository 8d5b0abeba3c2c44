# Cross-build for 64-bit ARM Linux (Debian arm64: AArch64, the 64-bit
# Raspberry Pi OS on the Pi 3, 4 and 5) with Debian's g++-aarch64-linux-gnu:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Test programs run on the build machine through qemu-aarch64 (Debian's
# qemu-user), which finds the arm64 loader and libraries in the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOF_CROSS_TRIPLET aarch64-linux-gnu)
set(TOF_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
