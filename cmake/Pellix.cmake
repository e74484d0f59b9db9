# Shared compile settings and small helpers for the project's targets.

function(pellix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers -Werror=unused-result)
  if(PELLIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pellix_library(NAME SOURCES ... LIBS ...): a static library rooted at apps/desktop/native.
function(pellix_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop/native)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  pellix_warnings(${name})
endfunction()

# pellix_test(NAME SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
# Tests get PELLIX_SOURCE_ROOT (the project root) and PELLIX_BINARY_DIR as compile definitions.
function(pellix_test name)
  if(NOT PELLIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PELLIX_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
                                             PELLIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  pellix_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
