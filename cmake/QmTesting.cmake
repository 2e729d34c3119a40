# GoogleTest for the test suites and the qm_add_test() helper.
# Natively the system GoogleTest is used; in a cross build it is built from
# the sources in /usr/src/googletest with the cross compiler.
if(CMAKE_CROSSCOMPILING)
  set(QM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${QM_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QM_GTEST_SOURCE_DIR} "
                        "(Debian package googletest; run: bash scripts/setup.sh)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${QM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Warnings as errors are for the project's own code only.
  set_property(TARGET gtest gtest_main APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# Every test carries the label of the platform it runs on; the win32 ones
# also "wine", so ctest's label summary shows how many ran under Wine.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(QM_TEST_LABELS win32 wine)
elseif(QM_SANITIZE)
  set(QM_TEST_LABELS native sanitizers)
else()
  set(QM_TEST_LABELS native)
endif()

# qm_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# One test executable, registered with CTest as one test (run through the
# cross-compiling emulator in a cross build).
function(qm_add_test name)
  cmake_parse_arguments(QT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "${QM_TEST_LABELS}")
endfunction()
