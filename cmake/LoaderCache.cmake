# After an install or uninstall into the running system (no DESTDIR), as root, updates the
# loader's cache, so that programs find the shared libraries as they now are at once. Included
# at install time (cmake/Install.cmake) and by cmake/Uninstall.cmake.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE quelvark_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(QUELVARK_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  if(quelvark_uid STREQUAL "0" AND QUELVARK_LDCONFIG)
    message(STATUS "Running: ${QUELVARK_LDCONFIG}")
    execute_process(COMMAND ${QUELVARK_LDCONFIG} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
