# Install rules, included from the top-level CMakeLists.txt once every installed target exists.
# Paths come from GNUInstallDirs, relative to CMAKE_INSTALL_PREFIX; DESTDIR is honoured by
# `cmake --install`. The test programs have no install rule, so none is installed.

# Where the systemd units go, relative to the prefix unless absolute; empty, as by default, puts
# them among the examples of the documentation directory, where systemd does not read them.
# systemd reads /usr/local/lib/systemd/system before the distribution's /usr/lib/systemd/system
# and /lib/systemd/system, so units that a source install put there would shadow a package's:
# an install from source makes them live only when asked (`make install
# SYSTEMD_UNIT_DIR=lib/systemd/system`); the Debian packaging names /lib/systemd/system.
set(QUELVARK_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Directory for the systemd units, relative to the install prefix unless absolute; empty: \
installed as examples under the documentation directory only")
if(QUELVARK_SYSTEMD_UNIT_DIR)
  set(QUELVARK_UNIT_INSTALL_DIR "${QUELVARK_SYSTEMD_UNIT_DIR}")
else()
  set(QUELVARK_UNIT_INSTALL_DIR "${CMAKE_INSTALL_DOCDIR}/examples")
endif()

# Files that name an installed path (the pkg-config file, the service and the init example) are
# written as they are installed, so that they name the prefix installed to: `cmake --install
# --prefix` may differ from the configured one. DESTDIR never enters them. Each template is
# configured here with every other setting, @QUELVARK_INSTALL_PREFIX@ left as it is for the
# install to fill in.
set(QUELVARK_INSTALL_PREFIX "@QUELVARK_INSTALL_PREFIX@")

# quelvark_dir_under(OUT BASE DIR): DIR, a GNUInstallDirs value, under BASE unless absolute.
function(quelvark_dir_under out base dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${base}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# quelvark_install_configured(TEMPLATE DESTINATION): installs TEMPLATE, without its .in, into
# DESTINATION, configured now and given the installed prefix when it is installed.
function(quelvark_install_configured template destination)
  get_filename_component(name "${template}" NAME_WLE)
  set(staged "${PROJECT_BINARY_DIR}/install-time/${name}")
  configure_file("${template}" "${staged}.in" @ONLY)
  install(CODE "set(QUELVARK_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${staged}.in\" \"${staged}\" @ONLY)")
  install(FILES "${staged}" DESTINATION "${destination}")
endfunction()

# The directories the install is about to make, recorded before the first file goes in
# (cmake/RecordDirectories.cmake.in, configured at the end of this file once every destination
# is known), so that `make uninstall` removes them again once empty.
install(SCRIPT ${PROJECT_BINARY_DIR}/install-time/record_directories.cmake)

# The daemon is a system program; its client is for every user.
install(TARGETS quelvarkd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quelvarkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The simulated kernel module is a test tool that needs libfuse3 and fuse3's fusermount3: only
# its own component installs it (`cmake --install BUILD --component simkernel`), with its page.
# A cross build's simulator, if any, is a program of the building machine, and is not installed.
if(TARGET quelvark-simkernel AND NOT QUELVARK_SIMKERNEL)
  configure_file(man/quelvark-simkernel.1.in man/quelvark-simkernel.1 @ONLY)
  install(TARGETS quelvark-simkernel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT simkernel EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/man/quelvark-simkernel.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT simkernel EXCLUDE_FROM_ALL)
endif()

# The classifier: libquelvark-classify.a, and libquelvark-classify.so.N.N.N with its soname
# link (.so.N) and the development link (.so).
install(TARGETS quelvark_classify ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS quelvark_classify_shared EXPORT quelvark-classifyTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The header in a directory of the library's name: #include <quelvark/plevo_classify.h>.
install(FILES src/classify/plevo_classify.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelvark)

# libquelvark, the protocol for programs: libquelvark.a, libquelvark.so.N.N.N with its links,
# its header beside the classifier's, #include <quelvark/quelvark.h>.
install(TARGETS quelvark_client ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS quelvark_client_shared EXPORT quelvarkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES src/lib/quelvark.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelvark)

# The CMake packages, as find_package(quelvark) and find_package(quelvark-classify) look them
# up under LIBDIR/cmake: the imported targets quelvark::quelvark and quelvark::classify, the
# shared libraries with the header directory. The installed ones find their prefix from where
# they lie; the build tree has its own (export()), for programs built against it with
# -Dquelvark_DIR=BUILD. A version of the same major number, the soname's, is compatible.
include(CMakePackageConfigHelpers)
foreach(package quelvark quelvark-classify)
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  configure_file(cmake/${package}Config.cmake ${PROJECT_BINARY_DIR}/${package}Config.cmake COPYONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${package}Config.cmake
                ${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
          DESTINATION ${package_dir})
  install(EXPORT ${package}Targets NAMESPACE quelvark:: DESTINATION ${package_dir})
  export(EXPORT ${package}Targets NAMESPACE quelvark::
         FILE ${PROJECT_BINARY_DIR}/${package}Targets.cmake)
endforeach()

# The pkg-config files of the build tree, for programs built against it: with this directory
# in PKG_CONFIG_PATH, pkg-config reads quelvark-uninstalled.pc in place of quelvark.pc (and
# quelvark-classify-uninstalled.pc likewise). They name the build's libraries, which they also
# make the program find at run time, and the build's copies of the headers.
foreach(module quelvark quelvark-classify)
  if(module STREQUAL quelvark)
    set(library quelvark_client_shared)
  else()
    set(library quelvark_classify_shared)
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/${module}-uninstalled.pc CONTENT
"# ${module}, uninstalled: the libraries and headers of the build tree ${PROJECT_BINARY_DIR}.
libdir=$<TARGET_FILE_DIR:${library}>
includedir=${PROJECT_BINARY_DIR}/include

Name: ${module} (uninstalled)
Description: ${module} from its build tree
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -l$<TARGET_PROPERTY:${library},OUTPUT_NAME>
Cflags: -I\${includedir}
")
endforeach()

# The pkg-config files' directories follow their prefix variables where they lie under the
# prefix.
quelvark_dir_under(QUELVARK_PC_LIBDIR "\${exec_prefix}" "${CMAKE_INSTALL_LIBDIR}")
quelvark_dir_under(QUELVARK_PC_INCLUDEDIR "\${prefix}" "${CMAKE_INSTALL_INCLUDEDIR}")
quelvark_install_configured(packaging/quelvark-classify.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
quelvark_install_configured(packaging/quelvark.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The protocol for client writers, which quelvarkd(8) refers to.
install(FILES docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Options the service gives the daemon after its path in ExecStart, such as a distribution's
# access policy ("--policy=owner --admin-group=quelvark" in the Debian package, which also makes
# that group). Plain option words only: systemd would expand a % or $ in them, and a quote would
# regroup them. Options that name no policy get --policy=owner before them: the daemon's own
# default, the open policy, lets every user who may open the socket (mode 0666) untag any
# process and switch the mode, so an installed service runs it only when a build asks for it
# (--policy=open).
set(QUELVARK_SERVICE_OPTIONS "" CACHE STRING
    "Options quelvarkd.service starts the daemon with, e.g. --policy=owner --admin-group=NAME; \
--policy=owner is added to options that name no policy")
if(NOT QUELVARK_SERVICE_OPTIONS MATCHES "^([-A-Za-z0-9_.,:=/+]+( [-A-Za-z0-9_.,:=/+]+)*)?$")
  message(FATAL_ERROR "QUELVARK_SERVICE_OPTIONS must be words of letters, digits and - _ . , : = / + "
                      "separated by single blanks: '${QUELVARK_SERVICE_OPTIONS}'")
endif()
if(QUELVARK_SERVICE_OPTIONS MATCHES "(^| )--policy=")
  set(QUELVARK_SERVICE_ARGUMENTS " ${QUELVARK_SERVICE_OPTIONS}")
elseif(QUELVARK_SERVICE_OPTIONS)
  set(QUELVARK_SERVICE_ARGUMENTS " --policy=owner ${QUELVARK_SERVICE_OPTIONS}")
else()
  set(QUELVARK_SERVICE_ARGUMENTS " --policy=owner")
endif()

# The service files name the daemon where it is installed and the default socket path. A
# socket under /run lives in a runtime directory that systemd makes for the service (and keeps
# while it stops, for the socket unit's socket); one under /dev needs the real /dev.
set(QUELVARKD_INSTALLED_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/quelvarkd")
if(QUELVARK_SOCKET_DIR MATCHES "^/run/(.+)$")
  string(JOIN "\n" QUELVARK_SERVICE_SOCKET_DIRECTORY
    "# ${QUELVARK_SOCKET_DIR}, made for the daemon at each start. Mode 0755 lets every user reach"
    "# the socket, which the daemon itself makes readable and writable by all. It stays when the"
    "# daemon stops, for quelvarkd.socket's socket lies in it; a package removes it with the units."
    "# The daemon keeps its pending queue there too (RUNTIME_DIRECTORY; the file is root's, mode"
    "# 0600), so actions queued in split-brain outlive a restart of the service and, the directory"
    "# being kept, a stop; never a reboot: /run is memory."
    "RuntimeDirectory=${CMAKE_MATCH_1}"
    "RuntimeDirectoryMode=0755"
    "RuntimeDirectoryPreserve=yes")
else()
  string(JOIN "\n" QUELVARK_SERVICE_SOCKET_DIRECTORY
    "# The socket's directory, ${QUELVARK_SOCKET_DIR}, must exist: quelvarkd.socket makes it."
    "# /run/quelvarkd, in memory, is where the daemon keeps its pending queue (RUNTIME_DIRECTORY),"
    "# so that actions queued in split-brain outlive a restart of the service (systemctl restart,"
    "# an upgrade, a crash that Restart= follows), though not a stop or a reboot."
    "RuntimeDirectory=quelvarkd"
    "RuntimeDirectoryMode=0700"
    "RuntimeDirectoryPreserve=restart")
endif()
if(QUELVARK_SOCKET_DIR MATCHES "^/dev(/|$)")
  set(QUELVARK_PRIVATE_DEVICES no)
else()
  set(QUELVARK_PRIVATE_DEVICES yes)
endif()
# The build tree's copies, at the configured prefix, are what the packaging tests verify.
configure_file(packaging/quelvarkd.service.in packaging/quelvarkd.service @ONLY)
configure_file(packaging/quelvarkd.socket.in packaging/quelvarkd.socket @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quelvarkd.socket
        DESTINATION ${QUELVARK_UNIT_INSTALL_DIR})
quelvark_dir_under(QUELVARK_INSTALLED_SBINDIR "${QUELVARK_INSTALL_PREFIX}"
                   "${CMAKE_INSTALL_SBINDIR}")
set(QUELVARKD_INSTALLED_PATH "${QUELVARK_INSTALLED_SBINDIR}/quelvarkd")
quelvark_install_configured(packaging/quelvarkd.service.in ${QUELVARK_UNIT_INSTALL_DIR})
# The Android-style init fragment is an example to copy onto a device's partition
# (/vendor/etc/init/ or /system/etc/init/), not a file this system would read.
quelvark_install_configured(packaging/quelvarkd.rc.in ${CMAKE_INSTALL_DOCDIR}/examples)

# quelvarkctl's bash completion (written by the build, tools/ctl), named after the command as
# bash-completion looks it up: in the directory that bash-completion's pkg-config file names,
# taken relative to its prefix so that it follows this install's prefix, else (no
# bash-completion, or a directory outside its prefix) under the data directory.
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
# The zsh completion, _quelvarkctl, where Debian's zsh looks for those of the system's packages
# (vendor-completions) when configured for /usr, and under any other prefix in its
# site-functions, the directory that zsh itself and Debian's zsh look in under /usr/local.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUELVARK_DEFAULT_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
else()
  set(QUELVARK_DEFAULT_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
set(QUELVARK_ZSH_COMPLETION_DIR "${QUELVARK_DEFAULT_ZSH_COMPLETION_DIR}" CACHE STRING
    "Directory for quelvarkctl's zsh completion, relative to the install prefix unless absolute")
# The fish completion, quelvarkctl.fish: in the directory that fish's pkg-config file names,
# relative to its prefix as bash-completion's is, else vendor_completions.d under the data
# directory, where fish looks under each directory of XDG_DATA_DIRS.
set(QUELVARK_DEFAULT_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(QUELVARK_FISH_PC_DIR fish completionsdir)
  pkg_get_variable(QUELVARK_FISH_PC_PREFIX fish prefix)
  if(QUELVARK_FISH_PC_DIR AND QUELVARK_FISH_PC_PREFIX)
    cmake_path(IS_PREFIX QUELVARK_FISH_PC_PREFIX "${QUELVARK_FISH_PC_DIR}" NORMALIZE
               QUELVARK_FISH_UNDER_PREFIX)
    if(QUELVARK_FISH_UNDER_PREFIX)
      cmake_path(RELATIVE_PATH QUELVARK_FISH_PC_DIR BASE_DIRECTORY "${QUELVARK_FISH_PC_PREFIX}"
                 OUTPUT_VARIABLE QUELVARK_DEFAULT_FISH_COMPLETION_DIR)
    endif()
  endif()
endif()
set(QUELVARK_FISH_COMPLETION_DIR "${QUELVARK_DEFAULT_FISH_COMPLETION_DIR}" CACHE STRING
    "Directory for quelvarkctl's fish completion, relative to the install prefix unless absolute")
if(QUELVARKCTL_COMPLETION_SCRIPT)
  install(FILES ${QUELVARKCTL_COMPLETION_SCRIPT} DESTINATION ${QUELVARK_BASH_COMPLETION_DIR}
          RENAME quelvarkctl)
  install(FILES ${QUELVARKCTL_ZSH_COMPLETION_SCRIPT} DESTINATION ${QUELVARK_ZSH_COMPLETION_DIR})
  install(FILES ${QUELVARKCTL_FISH_COMPLETION_SCRIPT} DESTINATION ${QUELVARK_FISH_COMPLETION_DIR})
endif()

# The manual pages name the default socket path and the installed files by their absolute paths,
# the prefix installed to included; the build tree's copies, which the tests read, name the
# configured prefix.
quelvark_dir_under(QUELVARK_UNIT_PATH "${QUELVARK_INSTALL_PREFIX}" "${QUELVARK_UNIT_INSTALL_DIR}")
quelvark_dir_under(QUELVARK_DOC_PATH "${QUELVARK_INSTALL_PREFIX}" "${CMAKE_INSTALL_DOCDIR}")
quelvark_dir_under(QUELVARK_COMPLETION_PATH "${QUELVARK_INSTALL_PREFIX}"
                   "${QUELVARK_BASH_COMPLETION_DIR}")
quelvark_dir_under(QUELVARK_ZSH_COMPLETION_PATH "${QUELVARK_INSTALL_PREFIX}"
                   "${QUELVARK_ZSH_COMPLETION_DIR}")
quelvark_dir_under(QUELVARK_FISH_COMPLETION_PATH "${QUELVARK_INSTALL_PREFIX}"
                   "${QUELVARK_FISH_COMPLETION_DIR}")
quelvark_dir_under(QUELVARK_INCLUDE_PATH "${QUELVARK_INSTALL_PREFIX}" "${CMAKE_INSTALL_INCLUDEDIR}")
quelvark_dir_under(QUELVARK_LIB_PATH "${QUELVARK_INSTALL_PREFIX}" "${CMAKE_INSTALL_LIBDIR}")
function(quelvark_manual_page template section)
  quelvark_install_configured(${template} ${CMAKE_INSTALL_MANDIR}/man${section})
  get_filename_component(name "${template}" NAME_WLE)
  set(QUELVARK_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  configure_file("${PROJECT_BINARY_DIR}/install-time/${name}.in" man/${name} @ONLY)
endfunction()
quelvark_manual_page(man/quelvarkd.8.in 8)
quelvark_manual_page(man/quelvarkctl.1.in 1)
quelvark_manual_page(man/quelvark.3.in 3)
quelvark_manual_page(man/plevo_classify.3.in 3)

# quelvark(3) covers every function of libquelvark: a page for each name of its version script
# sources it (".so man3/quelvark.3"), so that `man quelvark_tag` opens it.
file(STRINGS ${QUELVARK_VERSION_SCRIPT} QUELVARK_EXPORTED_LINES REGEX "^ +quelvark_[a-z_]+;$")
foreach(line IN LISTS QUELVARK_EXPORTED_LINES)
  string(STRIP "${line}" name)
  string(REPLACE ";" "" name "${name}")
  file(WRITE ${PROJECT_BINARY_DIR}/man/links/${name}.3 ".so man3/quelvark.3\n")
  install(FILES ${PROJECT_BINARY_DIR}/man/links/${name}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()

# An install into the running system updates the loader's cache.
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/LoaderCache.cmake\")")

# Every destination of the rules above, for the record of the directories an install makes.
set(QUELVARK_INSTALL_DESTINATIONS
  ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_SBINDIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_LIBDIR}/cmake/quelvark ${CMAKE_INSTALL_LIBDIR}/cmake/quelvark-classify
  ${CMAKE_INSTALL_INCLUDEDIR}/quelvark ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3
  ${CMAKE_INSTALL_MANDIR}/man8 ${CMAKE_INSTALL_DOCDIR}/examples ${QUELVARK_BASH_COMPLETION_DIR}
  ${QUELVARK_ZSH_COMPLETION_DIR} ${QUELVARK_FISH_COMPLETION_DIR} ${QUELVARK_UNIT_INSTALL_DIR})
configure_file(cmake/RecordDirectories.cmake.in install-time/record_directories.cmake @ONLY)

# `cmake --build BUILD --target uninstall` (`make uninstall`): what the install put in place
# removed again (cmake/Uninstall.cmake).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)
