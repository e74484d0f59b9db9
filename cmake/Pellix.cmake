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

# pellix_test(NAME [NETLAB [DOH PROGRAM] [FILTER PATTERN]] SOURCES ... LIBS ...): one GoogleTest
# executable registered with CTest. Tests get PELLIX_SOURCE_ROOT (the project root) and
# PELLIX_BINARY_DIR as compile definitions.
#
# NETLAB: the tests run inside the test network of tests/netlab, as root, label `netns`. For each
# test, netlab.py builds the network, runs the test in its client namespace and removes
# everything afterwards (listing the tests needs no network); the suite includes "netlab.h".
# They never skip: without root the network cannot be built and the test fails, saying so. DOH
# names the program (a target with its RUNTIME_OUTPUT_DIRECTORY set) that serves the network's
# DNS over HTTPS, else the lab's own HTTP/1.1 endpoint does; FILTER registers only the matching
# tests, under the prefix "http1.".
function(pellix_test name)
  if(NOT PELLIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NETLAB" "DOH;FILTER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PELLIX_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
                                             PELLIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  pellix_warnings(${name})
  if(NOT A_NETLAB)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  set(lab /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/netlab/netlab.py run)
  if(A_DOH)
    # The emulator takes no generator expressions: the program names its folder itself.
    get_target_property(doh_dir ${A_DOH} RUNTIME_OUTPUT_DIRECTORY)
    list(APPEND lab --doh ${doh_dir}/${A_DOH})
    add_dependencies(${name} ${A_DOH})
  endif()
  list(APPEND lab --)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${lab}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/netlab)
  set(filter "")
  if(A_FILTER)
    set(filter TEST_FILTER ${A_FILTER} TEST_PREFIX "http1.")
  endif()
  gtest_discover_tests(${name} ${filter} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS netns)
endfunction()

