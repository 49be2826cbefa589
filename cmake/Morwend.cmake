# morwend_package(NAME [DEPS targets...] [TEST_DEPS targets...] [OPTIMIZED_TESTS files...]
#                 [TEST_SHARDS n])
# Builds every non-test .cpp in the calling folder into the static library morwend_NAME
# and, when tests are on, every *_test.cpp into the test program NAME_test.
# OPTIMIZED_TESTS names test files that carry heavy computation of their own (reference
# models, generators) and keep the build's optimisation in the Debug build.
function(morwend_package name)
  cmake_parse_arguments(P "" "TEST_SHARDS" "DEPS;TEST_DEPS;OPTIMIZED_TESTS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${_f})
    else()
      list(APPEND _src ${_f})
    endif()
  endforeach()
  add_library(morwend_${name} STATIC ${_src})
  target_include_directories(morwend_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(morwend_${name} PUBLIC ${P_DEPS})
  if(MORWEND_TESTS AND _tests)
    morwend_test(${name}_test SOURCES ${_tests} DEPS morwend_${name} ${P_TEST_DEPS}
                 OPTIMIZED ${P_OPTIMIZED_TESTS} SHARDS ${P_TEST_SHARDS})
  endif()
endfunction()

# morwend_test(NAME SOURCES files... [DEPS targets...] [OPTIMIZED files...] [SHARDS n])
# In the Debug (sanitizer) build test files compile at -O0: their large test bodies cost
# several times longer to compile at -O1 with debug information, and they spend little time
# running. The libraries under test keep -O1, and so do the files named by OPTIMIZED.
#
# ctest runs each test program whole, all its tests in one process (or SHARDS processes,
# each a slice of the tests through GoogleTest's sharding), so that faults one test leaves
# behind for the next (a thread outliving its test, a use after scope) show under the
# sanitizers, fixtures are made once, and no process start is paid per test. Run one test
# with the program itself: `build/test/src/core/core_test --gtest_filter='Extract.*'`.
function(morwend_test name)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;DEPS;OPTIMIZED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  foreach(_f IN LISTS T_OPTIMIZED)
    get_filename_component(_abs ${_f} ABSOLUTE)
    set_property(SOURCE ${_abs} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:Debug>:-O1>)
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE MORWEND_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  math(EXPR _last "${T_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    set(_tn ${name})
    if(T_SHARDS GREATER 1)
      set(_tn ${name}/${_i})
    endif()
    add_test(NAME ${_tn} COMMAND ${name})
    set_tests_properties(
      ${_tn} PROPERTIES ENVIRONMENT
      "MORWEND_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}"
      # Programs long enough to be cut into shards start first.
      COST ${T_SHARDS})
  endforeach()
endfunction()

# morwend_slow_tests(NAME)
# A test program's slow cases (whole settings matrices, large real files, long vector
# runs) are named Slow* and skip unless MORWEND_SLOW is set. This adds the ctest entry
# NAME/slow, labelled "slow", that runs only them with it set. scripts/test (CI) leaves the
# label out; scripts/slow runs it.
function(morwend_slow_tests name)
  add_test(NAME ${name}/slow COMMAND ${name} --gtest_filter=*.Slow*)
  set_tests_properties(${name}/slow PROPERTIES LABELS slow ENVIRONMENT
                       "MORWEND_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORWEND_SLOW=1")
endfunction()
