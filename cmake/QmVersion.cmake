# The products' one version, the top-level project's: the programs print it
# (--version, from a generated header), the library carries it in its file
# name and its major number in its soname, the DLL in its version resource,
# and the packages in their names.
set(QM_SOVERSION ${PROJECT_VERSION_MAJOR})
set(QM_SONAME libqmstore.so.${QM_SOVERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qm_version.h.in
               ${PROJECT_BINARY_DIR}/generated/qm_version.h @ONLY)
add_library(qm_version INTERFACE)
target_include_directories(qm_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
