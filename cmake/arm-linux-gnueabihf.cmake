# Cross-build for 32-bit ARM hard-float Linux (Debian armhf: ARMv7, VFPv3-D16,
# Thumb-2) with Debian's g++-arm-linux-gnueabihf:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Test programs run on the build machine through qemu-arm (Debian's
# qemu-user), which finds the armhf loader and libraries in the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TOF_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TOF_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOF_CROSS_TRIPLET}-g++)

# Debian installs the target's libc and libstdc++ here (libc6-dev-armhf-cross).
set(TOF_CROSS_SYSROOT /usr/${TOF_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${TOF_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TOF_QEMU_ARM qemu-arm)
if(TOF_QEMU_ARM)
    # -L: where the emulated program's /lib/ld-linux-armhf.so.3 and its
    # libraries are looked up.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TOF_QEMU_ARM} -L ${TOF_CROSS_SYSROOT})
endif()
