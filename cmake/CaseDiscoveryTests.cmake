# Run by ctest (through the include file discover_cases writes): lists the program's cases,
# writes an add_test for each into CASE_TESTS_FILE, and includes it. The listing is kept until
# the program changes. When the program is missing or cannot list its cases, one failing test
# named <target>_NOT_BUILT says why, and every other test of the build still runs.

# How long the listing may take: a fresh wine prefix needs some seconds, a hung program never
# ends.
set(CASE_LISTING_TIMEOUT 60)

function(write_and_include script)
  file(WRITE "${CASE_TESTS_FILE}" "${script}")
  include("${CASE_TESTS_FILE}")
endfunction()

function(add_placeholder)
  string(CONCAT reason ${ARGN})
  set(test "${CASE_TARGET}_NOT_BUILT")
  file(REMOVE "${CASE_TESTS_FILE}.stamp")
  # Any output fails it, and its output is the reason.
  write_and_include(
    "add_test([==[${test}]==] [==[${CASE_CMAKE}]==] -E echo [==[${reason}]==])\n\
set_tests_properties([==[${test}]==] PROPERTIES FAIL_REGULAR_EXPRESSION [==[.]==])\n")
endfunction()

if(NOT EXISTS "${CASE_PROGRAM}")
  add_placeholder("cannot list the cases of ${CASE_PROGRAM}: it is not built yet")
  return()
endif()

file(SHA256 "${CASE_PROGRAM}" program_hash)
set(stamp "${program_hash} ${CASE_EMULATOR} ${CASE_ENVIRONMENT}")
if(EXISTS "${CASE_TESTS_FILE}.stamp" AND EXISTS "${CASE_TESTS_FILE}")
  file(READ "${CASE_TESTS_FILE}.stamp" previous)
  if(previous STREQUAL stamp)
    include("${CASE_TESTS_FILE}")
    return()
  endif()
endif()

execute_process(
  COMMAND ${CASE_EMULATOR} "${CASE_PROGRAM}" --list --format json
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT ${CASE_LISTING_TIMEOUT})
if(NOT status EQUAL 0)
  string(STRIP "${errors}" errors)
  string(REPLACE "\n" " " errors "${errors}")
  if(NOT errors STREQUAL "")
    set(errors ": ${errors}")
  endif()
  add_placeholder(
    "cannot list the cases of ${CASE_PROGRAM} ${CASE_EMULATOR} (--list --format json within "
    "${CASE_LISTING_TIMEOUT} s): status ${status}${errors}")
  return()
endif()
string(REPLACE "\r" "" listing "${listing}")

# Walks by position, as a CMake list would split at ';'.
set(script "")
set(rest "${listing}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  string(JSON event ERROR_VARIABLE not_json GET "${line}" event)
  if(not_json OR NOT event STREQUAL "discovered")
    continue()
  endif()
  string(JSON name GET "${line}" name)
  string(JSON source GET "${line}" source_path)
  string(JSON start_line GET "${line}" start_line)
  string(JSON ignore GET "${line}" ignore)
  set(test "${CASE_TEST_PREFIX}${name}")
  string(APPEND script
    "add_test([==[${test}]==] ${CASE_EMULATOR} [==[${CASE_PROGRAM}]==] --exact [==[${name}]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${CASE_ENVIRONMENT}]==]"
    " DEF_SOURCE_LINE [==[${CASE_SOURCE_DIR}/${source}:${start_line}]==]")
  if(ignore STREQUAL "ON" OR ignore STREQUAL "true")
    string(APPEND script " DISABLED TRUE")
  endif()
  string(APPEND script ")\n")
endwhile()

write_and_include("${script}")
file(WRITE "${CASE_TESTS_FILE}.stamp" "${stamp}")
