# Cross-build for 32-bit ARM hard-float Linux (Debian armhf: ARMv7, VFPv3-D16,
# Thumb-2) with Debian's g++-arm-linux-gnueabihf:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Test programs run on the build machine through qemu-arm (Debian's
# qemu-user), which finds the armhf loader and libraries in the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOF_CROSS_TRIPLET arm-linux-gnueabihf)
set(TOF_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
