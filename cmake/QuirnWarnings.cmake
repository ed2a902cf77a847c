# Warnings for the project's own targets; warnings are errors.
function(quirn_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wformat=2 -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false positives inside Boost and libstdc++ headers at -O2 and -O3.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
      -Wno-mismatched-new-delete)
  endif()
endfunction()

# Registers the tests of a GoogleTest program with ctest, labelled with LABEL and their kind, so that `ctest -L`
# selects them: "unit" (in the test process alone) or "integration" (stand-in relay or engine, child processes,
# sockets to other programs). KIND is the kind of most of them; UNIT or INTEGRATION is a regular expression on the
# test names (Suite.Name, or Prefix/Suite.Name/Param) of those of the other kind. Tests whose names match TSAN
# also carry "tsan": the ThreadSanitizer run takes them.
function(quirn_discover_tests target)
  cmake_parse_arguments(ARG "" "LABEL;KIND;UNIT;INTEGRATION;TSAN" "" ${ARGN})
  if(NOT ARG_KIND MATCHES "^(unit|integration)$")
    message(FATAL_ERROR "${target}: the kind of its tests (unit or integration) is missing")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  # The test names are known only once the program is built: ctest reads this file after the discovered list. (The
  # labels cannot go through gtest_discover_tests' PROPERTIES, which takes a list value apart.)
  set(body "foreach(name IN LISTS ${target}_TESTS)\n  set(labels ${ARG_LABEL} ${ARG_KIND})\n")
  if(ARG_UNIT)
    string(APPEND body "  if(name MATCHES [==[${ARG_UNIT}]==])\n    set(labels ${ARG_LABEL} unit)\n  endif()\n")
  endif()
  if(ARG_INTEGRATION)
    string(APPEND body
      "  if(name MATCHES [==[${ARG_INTEGRATION}]==])\n    set(labels ${ARG_LABEL} integration)\n  endif()\n")
  endif()
  if(ARG_TSAN)
    string(APPEND body "  if(name MATCHES [==[${ARG_TSAN}]==])\n    list(APPEND labels tsan)\n  endif()\n")
  endif()
  string(APPEND body "  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"\${labels}\")\nendforeach()\n")
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# One library of the project: sources from src/, public headers from include/, tests from tests/.
# FUZZ_SOURCES names the sources (file names in src/) that the fuzz build compiles, when it needs only some of them:
# clang 14 cannot build coroutine sources with the fuzzer's instrumentation, and the fuzz build stays small.
# TEST_KIND, UNIT_TESTS, INTEGRATION_TESTS and TSAN_TESTS label the tests (quirn_discover_tests).
function(quirn_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE;TEST_KIND;UNIT_TESTS;INTEGRATION_TESTS;TSAN_TESTS"
    "DEPS;TEST_DEPS;FUZZ_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(QUIRN_FUZZ AND ARG_FUZZ_SOURCES)
    list(TRANSFORM ARG_FUZZ_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
    set(sources ${ARG_FUZZ_SOURCES})
  endif()
  add_library(${name} STATIC ${sources})
  add_library(quirn::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quirn_warnings(${name})
  quirn_use_pch(${name} lib)
  if(QUIRN_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      quirn_warnings(${name}_tests)
      quirn_use_pch(${name}_tests test)
      quirn_discover_tests(${name}_tests LABEL ${name} KIND "${ARG_TEST_KIND}" UNIT "${ARG_UNIT_TESTS}"
        INTEGRATION "${ARG_INTEGRATION_TESTS}" TSAN "${ARG_TSAN_TESTS}")
    endif()
  endif()
endfunction()
