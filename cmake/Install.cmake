# Install rules, included from the top-level CMakeLists.txt once every installed target exists.
# Paths come from GNUInstallDirs, relative to CMAKE_INSTALL_PREFIX; DESTDIR is honoured by
# `cmake --install`. The test programs have no install rule, so none is installed.

# Where the systemd unit goes, relative to the prefix unless absolute. systemd reads units from
# /usr/lib/systemd/system and /usr/local/lib/systemd/system, so this suits both usual prefixes.
set(QUELVARK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory for quelvarkd.service, relative to the install prefix unless absolute")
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

# The manual pages, and the protocol for client writers that quelvarkd(8) refers to.
install(FILES man/quelvarkd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES man/quelvarkctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service files name the daemon where it is installed.
set(QUELVARKD_INSTALLED_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/quelvarkd")
configure_file(packaging/quelvarkd.service.in packaging/quelvarkd.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quelvarkd.service
        DESTINATION ${QUELVARK_SYSTEMD_UNIT_DIR})
# The Android-style init fragment is an example to copy onto a device's partition
# (/vendor/etc/init/ or /system/etc/init/), not a file this system would read.
configure_file(packaging/quelvarkd.rc.in packaging/quelvarkd.rc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quelvarkd.rc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
