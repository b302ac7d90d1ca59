# Removes what `cmake --install` of a build directory put in place, from its install manifests
# (DESTDIR, from the environment, before each path as at the install), then the directories
# the install made (install_directories.txt, cmake/RecordDirectories.cmake.in) once they are
# empty; those that were there before, such as /usr/local/bin, stay. After an uninstall from
# the running system (no DESTDIR) as root the loader's cache is updated, as the install does.
#
# usage: cmake -DBUILD_DIR=DIR -P cmake/Uninstall.cmake   (`make uninstall`, or the uninstall
#        target of the build)
cmake_minimum_required(VERSION 3.20)
if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=DIR -P Uninstall.cmake")
endif()
set(destdir "$ENV{DESTDIR}")
file(GLOB manifests "${BUILD_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(FATAL_ERROR "${BUILD_DIR} has no install manifest: nothing was installed from it")
endif()
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" paths)
  foreach(path IN LISTS paths)
    set(installed "${destdir}${path}")
    if(IS_SYMLINK "${installed}" OR EXISTS "${installed}")
      message(STATUS "Removing: ${installed}")
      file(REMOVE "${installed}")
    endif()
  endforeach()
endforeach()
# The directories the install made (install_directories.txt), deepest first, each once it is
# empty; those that were there before stay.
set(record "${BUILD_DIR}/install_directories.txt")
if(EXISTS "${record}")
  file(STRINGS "${record}" made)
  list(SORT made ORDER DESCENDING)
  foreach(directory IN LISTS made)
    file(GLOB left LIST_DIRECTORIES true "${destdir}${directory}/*")
    if(IS_DIRECTORY "${destdir}${directory}" AND NOT left)
      message(STATUS "Removing: ${destdir}${directory}/")
      file(REMOVE_RECURSE "${destdir}${directory}")
    endif()
  endforeach()
  file(REMOVE "${record}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/LoaderCache.cmake)
