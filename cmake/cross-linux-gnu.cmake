# Cross-builds for another Linux architecture with Debian's cross compilers, and runs what it
# builds under qemu-user:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux-gnu.cmake -DGRIDSUM_CROSS=s390x
# GRIDSUM_CROSS is the first part of the GNU triplet: s390x, aarch64, powerpc64le, ...
# The environment carries the choice into the test projects that CMake configures itself.
if(GRIDSUM_CROSS)
  set(ENV{GRIDSUM_CROSS} ${GRIDSUM_CROSS})
else()
  set(GRIDSUM_CROSS $ENV{GRIDSUM_CROSS})
endif()
if(NOT GRIDSUM_CROSS)
  message(FATAL_ERROR "set GRIDSUM_CROSS to the architecture to build for, such as s390x")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${GRIDSUM_CROSS})
set(CMAKE_CXX_COMPILER ${GRIDSUM_CROSS}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${GRIDSUM_CROSS}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything is linked statically when cross-built, so the emulator needs no target libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${GRIDSUM_CROSS}-static)
