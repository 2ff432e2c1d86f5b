# Run by ctest (through the include file discover_cases writes): lists the program's cases,
# writes an add_test for each into CASE_TESTS_FILE, and includes it. The listing, or its failure,
# is kept until the program, the emulator or the environment changes. When the program is
# missing or cannot list its cases, one failing test named <target>_NOT_BUILT says why, and every
# other test of the build still runs.

function(write_and_include script)
  file(WRITE "${CASE_TESTS_FILE}" "${script}")
  include("${CASE_TESTS_FILE}")
endfunction()

# The test that fails with reason. Its failure names the reason itself: ctest reports the
# expression that matched, so the expression is the reason's start, escaped. A '.' matches
# itself too, so it stays as it is and a path shown there can be pasted.
function(placeholder_script reason out_script)
  set(test "${CASE_TARGET}_NOT_BUILT")
  string(SUBSTRING "${reason}" 0 1000 pattern)
  string(REGEX REPLACE "([][*+?^$()|\\])" "\\\\\\1" pattern "${pattern}")
  # A ';' would split the property into expressions of their own.
  string(REPLACE ";" "." pattern "${pattern}")
  set(${out_script}
    "add_test([==[${test}]==] [==[${CASE_CMAKE}]==] -E echo [==[${reason}]==])\n\
set_tests_properties([==[${test}]==] PROPERTIES FAIL_REGULAR_EXPRESSION [==[${pattern}]==])\n"
    PARENT_SCOPE)
endfunction()

# A program that is not there yet: nothing to keep, it is looked at again next time.
function(add_unbuilt_placeholder reason)
  file(REMOVE "${CASE_TESTS_FILE}.stamp")
  placeholder_script("${reason}" script)
  write_and_include("${script}")
endfunction()

# A listing that failed is kept as a good one is, so that a hung program costs its time limit
# once per build of it, not on every ctest call. The tests of the cases it did list come first,
# when given.
function(add_failed_placeholder reason)
  set(listed_tests "${ARGN}")
  set(under "")
  if(NOT CASE_EMULATOR STREQUAL "")
    list(JOIN CASE_EMULATOR " " under)
    set(under " under ${under}")
  endif()
  # Worded without the characters the expression would show escaped.
  placeholder_script(
    "cannot list the cases of ${CASE_PROGRAM}${under} with --list --format json within \
${CASE_LISTING_TIMEOUT} s: ${reason}; kept until the program is rebuilt, remove \
${CASE_TESTS_FILE}.stamp to list it again now"
    script)
  write_and_include("${listed_tests}${script}")
  file(WRITE "${CASE_TESTS_FILE}.stamp" "${stamp}")
endfunction()

if(NOT EXISTS "${CASE_PROGRAM}")
  add_unbuilt_placeholder("cannot list the cases of ${CASE_PROGRAM}: it is not built yet")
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
  add_failed_placeholder("status ${status}${errors}")
  return()
endif()
string(REPLACE "\r" "" listing "${listing}")

# Walks by position, as a CMake list would split at ';'.
set(script "")
set(not_understood "")
set(listing_completed FALSE)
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
  if(NOT not_json AND event STREQUAL "completed")
    set(listing_completed TRUE)
  endif()
  if(not_json OR NOT event STREQUAL "discovered")
    continue()
  endif()
  # A case that cannot be named must not vanish silently, nor take the other tests with it.
  set(missing "")
  foreach(field name source_path start_line ignore)
    string(JSON ${field} ERROR_VARIABLE field_missing GET "${line}" ${field})
    if(field_missing)
      list(APPEND missing ${field})
    endif()
  endforeach()
  if(NOT missing STREQUAL "")
    if(not_understood STREQUAL "")
      list(JOIN missing ", " missing)
      set(not_understood "listing not understood: no ${missing} in '${line}'")
    endif()
    continue()
  endif()
  set(source "${source_path}")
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

# A listing cut short, or not a listing at all, must not pass as a program without cases.
if(NOT listing_completed)
  string(FIND "${listing}" "\n" first_end)
  string(SUBSTRING "${listing}" 0 ${first_end} first_line)
  add_failed_placeholder("listing not understood: '${first_line}'")
  return()
endif()
if(NOT not_understood STREQUAL "")
  add_failed_placeholder("${not_understood}" "${script}")
  return()
endif()

write_and_include("${script}")
file(WRITE "${CASE_TESTS_FILE}.stamp" "${stamp}")
