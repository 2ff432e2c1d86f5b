# One CTest test per case of a suite program, the way gtest_discover_tests does it for
# GoogleTest: when ctest reads the tests, the program (through CMAKE_CROSSCOMPILING_EMULATOR
# for a cross build, wine for the Windows one) lists its cases with `--list --format json`,
# and each becomes a test that runs `--exact <name>`. Ignored cases are DISABLED;
# DEF_SOURCE_LINE points IDEs at each case's declaration. ENVIRONMENT is given to every case.
# A program that is missing or cannot list its cases becomes one failing <target>_NOT_BUILT
# test, so the rest of the build's tests still run. LISTING_TIMEOUT: how many seconds the listing
# may take (60 unless given).
set(CASE_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CaseDiscoveryTests.cmake)

function(discover_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LISTING_TIMEOUT" "ENVIRONMENT")
  if(NOT DEFINED arg_LISTING_TIMEOUT)
    # A fresh wine prefix needs some seconds; a hung program never ends.
    set(arg_LISTING_TIMEOUT 60)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(CASE_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(CASE_TARGET [==[${target}]==])
set(CASE_CMAKE [==[${CMAKE_COMMAND}]==])
set(CASE_EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(CASE_TEST_PREFIX [==[${target}.]==])
set(CASE_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
set(CASE_SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
set(CASE_TESTS_FILE [==[${tests_file}]==])
set(CASE_LISTING_TIMEOUT [==[${arg_LISTING_TIMEOUT}]==])
include([==[${CASE_DISCOVERY_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
