# 32-bit ARM with hardware floating point (armhf, ARMv7) with Debian's cross compiler
# (g++-arm-linux-gnueabihf), run under qemu-arm: `make test-armhf`, or
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUELVARK_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUELVARK_CROSS_QEMU /usr/bin/qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
