# What `cmake --install` puts where (GNUInstallDirs): the library (Linux:
# libqmstore.so.<version> with its soname and development links; Windows:
# QmStore.dll, its import library and QmStore.def), qmstore.h, the pkg-config
# file, the CMake package (find_package(QmStore) gives QmStore::qmstore), the
# programs, and on Linux the man pages and qmnotes' bash completion; the
# documentation and the licence go to the documentation folder.
include(CMakePackageConfigHelpers)

if(WIN32)
  set(QM_LIBRARY_TARGET QmStore)
  set(QM_PC_LIBRARY QmStore)
else()
  set(QM_LIBRARY_TARGET qmstore)
  set(QM_PC_LIBRARY qmstore)
endif()
if(NOT TARGET ${QM_LIBRARY_TARGET})
  return()
endif()

set(QM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QmStore)

# The library and its header. Hosts include qmstore.h from the include folder.
target_include_directories(${QM_LIBRARY_TARGET} INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(${QM_LIBRARY_TARGET} PROPERTIES EXPORT_NAME qmstore)
install(TARGETS ${QM_LIBRARY_TARGET} EXPORT QmStoreTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/notes/qmstore.h TYPE INCLUDE)
if(WIN32)
  # The export list beside the import library, for hosts that make their
  # own (for example with another toolchain's librarian).
  install(FILES ${PROJECT_SOURCE_DIR}/src/notes/win32/QmStore.def TYPE LIB)
endif()

# The CMake package.
install(EXPORT QmStoreTargets NAMESPACE QmStore:: DESTINATION ${QM_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QmStoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/QmStoreConfig.cmake
  INSTALL_DESTINATION ${QM_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/QmStoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/QmStoreConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/QmStoreConfigVersion.cmake
        DESTINATION ${QM_CMAKE_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place, so that the
# installed tree may be moved (and a package's files stay right).
file(RELATIVE_PATH QM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QM_PC_TO_PREFIX "${QM_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qmstore.pc.in ${PROJECT_BINARY_DIR}/packaging/qmstore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/qmstore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs. The installed qmnotes finds the installed library by its
# run path, relative to its own folder; qmcheck needs no library.
foreach(program qmnotes qmcheck)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET qmnotes AND NOT WIN32)
  file(RELATIVE_PATH QM_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(qmnotes PROPERTIES INSTALL_RPATH "$ORIGIN/${QM_BIN_TO_LIB}")
endif()

if(NOT WIN32)
  # The man pages carry the project's version.
  foreach(page qmnotes.1 qmcheck.1)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.in ${PROJECT_BINARY_DIR}/packaging/${page} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/qmnotes.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qmnotes)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/docs/host-api.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
