# Cross-builds for another Linux architecture with Debian's cross compilers, and runs what it
# builds under qemu-user:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux-gnu.cmake -DGRIDSUM_CROSS=armhf
# GRIDSUM_CROSS is the Debian architecture: amd64, arm64, armel, armhf, i386, mips64el, mipsel,
# ppc64el, riscv64 or s390x. The environment carries the choice into the test projects that
# CMake configures itself.
if(GRIDSUM_CROSS)
  set(ENV{GRIDSUM_CROSS} ${GRIDSUM_CROSS})
else()
  set(GRIDSUM_CROSS $ENV{GRIDSUM_CROSS})
endif()

# Debian architecture: GNU triplet of its cross compiler, CMake's processor name, qemu-user's
# name for the machine.
set(gridsum_cross_amd64 x86_64-linux-gnu x86_64 x86_64)
set(gridsum_cross_arm64 aarch64-linux-gnu aarch64 aarch64)
set(gridsum_cross_armel arm-linux-gnueabi arm arm)
set(gridsum_cross_armhf arm-linux-gnueabihf arm arm)
set(gridsum_cross_i386 i686-linux-gnu i686 i386)
set(gridsum_cross_mips64el mips64el-linux-gnuabi64 mips64 mips64el)
set(gridsum_cross_mipsel mipsel-linux-gnu mips mipsel)
set(gridsum_cross_ppc64el powerpc64le-linux-gnu ppc64le ppc64le)
set(gridsum_cross_riscv64 riscv64-linux-gnu riscv64 riscv64)
set(gridsum_cross_s390x s390x-linux-gnu s390x s390x)
if(NOT DEFINED gridsum_cross_${GRIDSUM_CROSS})
  message(FATAL_ERROR "set GRIDSUM_CROSS to the Debian architecture to build for: amd64, arm64, "
                      "armel, armhf, i386, mips64el, mipsel, ppc64el, riscv64 or s390x")
endif()
list(GET gridsum_cross_${GRIDSUM_CROSS} 0 gridsum_triplet)
list(GET gridsum_cross_${GRIDSUM_CROSS} 1 gridsum_processor)
list(GET gridsum_cross_${GRIDSUM_CROSS} 2 gridsum_qemu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${gridsum_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${gridsum_triplet})
set(CMAKE_CXX_COMPILER ${gridsum_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${gridsum_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything is linked statically when cross-built, so the emulator needs no target libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${gridsum_qemu}-static
    CACHE STRING "What runs the target's programs on this machine" FORCE)
