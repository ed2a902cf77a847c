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

# One library of the project: sources from src/, public headers from include/, tests from tests/.
# FUZZ_SOURCES names the sources (file names in src/) that the fuzz build compiles, when it needs only some of them:
# clang 14 cannot build coroutine sources with the fuzzer's instrumentation, and the fuzz build stays small.
function(quirn_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;TEST_DEPS;TEST_LABELS;FUZZ_SOURCES" ${ARGN})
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
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name};${ARG_TEST_LABELS}")
    endif()
  endif()
endfunction()
