# The classifier's CMake package (find_package(quelvark-classify)): the imported target
# quelvark::classify, libquelvark-classify's shared library with the directory of
# <quelvark/plevo_classify.h>.
include("${CMAKE_CURRENT_LIST_DIR}/quelvark-classifyTargets.cmake")
