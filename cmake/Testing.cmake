# GoogleTest from Debian's sources, cross-compiled; tests run under Wine via the emulator.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# Bounds catch hangs, not slowness. ORVO_TEST_TIME_SCALE (a whole number, default 1), read here
# when the build is configured, multiplies every ctest time-out and reaches each test in its
# environment, where the tests' own deadlines are multiplied by it too.
set(HD_TEST_TIME_SCALE 1)
if(DEFINED ENV{ORVO_TEST_TIME_SCALE} AND NOT "$ENV{ORVO_TEST_TIME_SCALE}" STREQUAL "")
  set(HD_TEST_TIME_SCALE "$ENV{ORVO_TEST_TIME_SCALE}")
  if(NOT HD_TEST_TIME_SCALE MATCHES "^[1-9][0-9]?[0-9]?$" OR HD_TEST_TIME_SCALE GREATER 100)
    message(FATAL_ERROR
      "ORVO_TEST_TIME_SCALE must be a whole number from 1 to 100, not '${HD_TEST_TIME_SCALE}'")
  endif()
endif()
set(HD_TEST_ENV "ORVO_TEST_TIME_SCALE=${HD_TEST_TIME_SCALE}")

# hd_test_timeout(<seconds> <test>...): the scaled time-out and the scale for script tests.
function(hd_test_timeout seconds)
  math(EXPR scaled "${seconds} * ${HD_TEST_TIME_SCALE}")
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} PROPERTY TIMEOUT ${scaled})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${HD_TEST_ENV})
  endforeach()
endfunction()

# hd_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT s])
# One executable; each of its test cases becomes a CTest test, listed when ctest runs
# (discovering at build time would need Wine during the build).
function(hd_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${HD_TEST_TIME_SCALE}")
  math(EXPR discovery_timeout "60 * ${HD_TEST_TIME_SCALE}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} hd_platform gtest gmock gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery_timeout}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT ${HD_TEST_ENV})
endfunction()
