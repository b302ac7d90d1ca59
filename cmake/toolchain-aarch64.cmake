# 64-bit ARM (arm64) with Debian's cross compiler (g++-aarch64-linux-gnu), run under
# qemu-aarch64: `make test-arm64`, or cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUELVARK_CROSS_TRIPLET aarch64-linux-gnu)
set(QUELVARK_CROSS_QEMU /usr/bin/qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
