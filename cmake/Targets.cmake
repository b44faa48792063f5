# Helpers that keep the folder CMakeLists short.

# quarn_library(<folder-target> SOURCES ... DEPS ...)
# Declares the library of one source folder; headers are included as "<folder>/x.h".
function(quarn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# quarn_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test.
function(quarn_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_props "")
  if(A_LABELS)
    set(_props PROPERTIES LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${_props})
endfunction()
