# Packages of the installed files, made with cpack in a build tree: a Debian
# package of the Linux build, a zip of the Windows build.
set(CPACK_PACKAGE_NAME qmstore)
set(CPACK_PACKAGE_VENDOR "The QmStore developers")
set(CPACK_PACKAGE_CONTACT "The QmStore developers <qmstore@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME QmStore-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The synopsis is the summary above; this is the long description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "QmStore keeps short text notes attached to file and folder paths in a small
record database that several processes can share. The package has the
library libqmstore.so.${QM_SOVERSION}, its header, pkg-config file and CMake
package, the notes host qmnotes and the integrity checker qmcheck.")
  # The library's dependencies from dpkg-shlibdeps where it is installed
  # (dpkg-dev), else the C and C++ runtimes by name; a shlibs file for
  # packages built against the library.
  find_program(QM_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QM_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
