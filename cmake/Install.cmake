# Install rules, included from the top-level CMakeLists.txt once every installed target exists.
# Paths come from GNUInstallDirs, relative to CMAKE_INSTALL_PREFIX; DESTDIR is honoured by
# `cmake --install`. The test programs have no install rule, so none is installed.

# Where the systemd unit goes, relative to the prefix unless absolute. systemd reads units from
# /usr/lib/systemd/system and /usr/local/lib/systemd/system, so this suits both usual prefixes.
set(QUELVARK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory for the systemd units, relative to the install prefix unless absolute")
if(IS_ABSOLUTE "${QUELVARK_SYSTEMD_UNIT_DIR}")
  set(QUELVARK_FULL_SYSTEMD_UNIT_DIR "${QUELVARK_SYSTEMD_UNIT_DIR}")
else()
  set(QUELVARK_FULL_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/${QUELVARK_SYSTEMD_UNIT_DIR}")
endif()

# The daemon is a system program; its client and the simulator are for every user.
install(TARGETS quelvarkd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quelvarkctl quelvark-simkernel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The classifier: libquelvark-classify.a, and libquelvark-classify.so.N.N.N with its soname
# link (.so.N) and the development link (.so), plus its C header.
install(TARGETS quelvark_classify quelvark_classify_shared
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES src/classify/plevo_classify.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# A directory of the pkg-config file: "${BASE}/DIR" when DIR is relative, so that it follows
# the file's prefix variable, else DIR as given.
function(quelvark_pc_dir out base dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${${base}}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
quelvark_pc_dir(QUELVARK_PC_LIBDIR exec_prefix "${CMAKE_INSTALL_LIBDIR}")
quelvark_pc_dir(QUELVARK_PC_INCLUDEDIR prefix "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(packaging/quelvark-classify.pc.in packaging/quelvark-classify.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quelvark-classify.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual pages, which name the default socket path, and the protocol for client writers
# that quelvarkd(8) refers to.
configure_file(man/quelvarkd.8.in man/quelvarkd.8 @ONLY)
configure_file(man/quelvarkctl.1.in man/quelvarkctl.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/quelvarkd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/man/quelvarkctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service files name the daemon where it is installed and the default socket path. A
# socket under /run lives in a runtime directory that systemd makes for the service (and keeps
# while it stops, for the socket unit's socket); one under /dev needs the real /dev.
set(QUELVARKD_INSTALLED_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/quelvarkd")
if(QUELVARK_SOCKET_DIR MATCHES "^/run/(.+)$")
  string(JOIN "\n" QUELVARK_SERVICE_SOCKET_DIRECTORY
    "# ${QUELVARK_SOCKET_DIR}, made for the daemon at each start. Mode 0755 lets every user reach"
    "# the socket, which the daemon itself makes readable and writable by all."
    "RuntimeDirectory=${CMAKE_MATCH_1}"
    "RuntimeDirectoryMode=0755"
    "RuntimeDirectoryPreserve=yes")
else()
  set(QUELVARK_SERVICE_SOCKET_DIRECTORY
      "# The socket's directory, ${QUELVARK_SOCKET_DIR}, must exist: quelvarkd.socket makes it.")
endif()
if(QUELVARK_SOCKET_DIR MATCHES "^/dev(/|$)")
  set(QUELVARK_PRIVATE_DEVICES no)
else()
  set(QUELVARK_PRIVATE_DEVICES yes)
endif()
configure_file(packaging/quelvarkd.service.in packaging/quelvarkd.service @ONLY)
configure_file(packaging/quelvarkd.socket.in packaging/quelvarkd.socket @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quelvarkd.service
              ${PROJECT_BINARY_DIR}/packaging/quelvarkd.socket
        DESTINATION ${QUELVARK_SYSTEMD_UNIT_DIR})
# The Android-style init fragment is an example to copy onto a device's partition
# (/vendor/etc/init/ or /system/etc/init/), not a file this system would read.
configure_file(packaging/quelvarkd.rc.in packaging/quelvarkd.rc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quelvarkd.rc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# quelvarkctl's bash completion, named after the command as bash-completion looks it up: in the
# directory that bash-completion's pkg-config file names, taken relative to its prefix so that
# it follows this install's prefix, else (no bash-completion, or a directory outside its
# prefix) under the data directory.
set(QUELVARK_DEFAULT_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(QUELVARK_BASH_COMPLETION_PC_DIR bash-completion completionsdir)
  pkg_get_variable(QUELVARK_BASH_COMPLETION_PC_PREFIX bash-completion prefix)
  if(QUELVARK_BASH_COMPLETION_PC_DIR AND QUELVARK_BASH_COMPLETION_PC_PREFIX)
    cmake_path(IS_PREFIX QUELVARK_BASH_COMPLETION_PC_PREFIX "${QUELVARK_BASH_COMPLETION_PC_DIR}"
               NORMALIZE QUELVARK_BASH_COMPLETION_UNDER_PREFIX)
    if(QUELVARK_BASH_COMPLETION_UNDER_PREFIX)
      cmake_path(RELATIVE_PATH QUELVARK_BASH_COMPLETION_PC_DIR
                 BASE_DIRECTORY "${QUELVARK_BASH_COMPLETION_PC_PREFIX}"
                 OUTPUT_VARIABLE QUELVARK_DEFAULT_BASH_COMPLETION_DIR)
    endif()
  endif()
endif()
set(QUELVARK_BASH_COMPLETION_DIR "${QUELVARK_DEFAULT_BASH_COMPLETION_DIR}" CACHE STRING
    "Directory for quelvarkctl's bash completion, relative to the install prefix unless absolute")
cmake_path(ABSOLUTE_PATH QUELVARK_BASH_COMPLETION_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           OUTPUT_VARIABLE QUELVARK_FULL_BASH_COMPLETION_DIR)
install(FILES tools/ctl/quelvarkctl.bash-completion DESTINATION ${QUELVARK_BASH_COMPLETION_DIR}
        RENAME quelvarkctl)
