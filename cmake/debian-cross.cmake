# The part of a cross toolchain file that is the same for every Debian
# cross compiler. The including file sets CMAKE_SYSTEM_PROCESSOR,
# TOF_CROSS_TRIPLET (g++-TRIPLET) and TOF_CROSS_QEMU (the qemu-user program),
# and TOF_CROSS_STATIC ON when every executable is to be linked statically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOF_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOF_CROSS_TRIPLET}-g++)

# Debian installs the target's libc and libstdc++ here (libc6-dev-ARCH-cross).
set(TOF_CROSS_SYSROOT /usr/${TOF_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${TOF_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TOF_CROSS_STATIC)
    set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
endif()

find_program(TOF_CROSS_QEMU_PROGRAM ${TOF_CROSS_QEMU})
if(TOF_CROSS_QEMU_PROGRAM AND TOF_CROSS_STATIC)
    # A static program needs no loader and no libraries.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TOF_CROSS_QEMU_PROGRAM})
elseif(TOF_CROSS_QEMU_PROGRAM)
    # -L: where the emulated program's loader (/lib/ld-linux-*.so.*) and its
    # libraries are looked up.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TOF_CROSS_QEMU_PROGRAM} -L ${TOF_CROSS_SYSROOT})
endif()
