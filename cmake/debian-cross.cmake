# The part of a cross toolchain that Debian's cross compilers share: included by
# toolchain-<arch>.cmake once it has set QUELVARK_CROSS_TRIPLET and QUELVARK_CROSS_QEMU.
# The target's libraries and headers are in /usr/<triplet> (the cross compiler's own sysroot);
# programs built for the target run here under qemu-user, with that directory as the root of
# their dynamic loader and libraries. ctest runs the tests that way, and the tests run the
# daemon and the client the same way (tests/CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUELVARK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUELVARK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUELVARK_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${QUELVARK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELVARK_CROSS_QEMU} -L /usr/${QUELVARK_CROSS_TRIPLET})
