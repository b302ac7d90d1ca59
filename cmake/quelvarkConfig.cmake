# quelvark's CMake package (find_package(quelvark)): the imported target quelvark::quelvark,
# libquelvark's shared library with the directory of <quelvark/quelvark.h> (quelvark(3)).
include("${CMAKE_CURRENT_LIST_DIR}/quelvarkTargets.cmake")
