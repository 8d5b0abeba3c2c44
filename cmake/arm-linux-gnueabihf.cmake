# Cross-build for Debian's armhf as it is (ARMv7, VFPv3-D16, Thumb-2, linked
# dynamically) with Debian's g++-arm-linux-gnueabihf. Its binaries do not run
# on the ARMv6 Raspberry Pi 1 and Zero; the armhf builds and packages use
# cmake/arm-linux-gnueabi.cmake instead. The cross-build stage builds with it
# to show that its ARMv6 check can fail.
#
#   cmake -S . -B build-armv7 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Test programs run on the build machine through qemu-arm (Debian's
# qemu-user), which finds the armhf loader and libraries in the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOF_CROSS_TRIPLET arm-linux-gnueabihf)
set(TOF_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
