# A listing that fails costs its time limit once per build of the program, not on every ctest
# call, and its placeholder fails with the reason in ctest's own words: a program whose listing
# hangs is listed once until it is rebuilt; one that prints no listing is not taken for a program
# without cases.
# Needs -DCTEST=... -DWORK_DIR=... (a folder of its own, emptied first)
set(listing_timeout 2)
file(REMOVE_RECURSE "${WORK_DIR}")
set(starts_file "${WORK_DIR}/hangs.starts")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/discovery_failures" -B "${WORK_DIR}"
    -DSTARTS_FILE=${starts_file} -DLISTING_TIMEOUT=${listing_timeout}
  OUTPUT_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot configure the check's build in '${WORK_DIR}': status ${status}")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}"
  OUTPUT_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot build the check's programs in '${WORK_DIR}': status ${status}")
endif()

# Runs ctest with arguments, and sets output and seconds (how long it took) in the caller.
function(run_ctest)
  string(TIMESTAMP started "%s" UTC)
  execute_process(
    COMMAND "${CTEST}" ${ARGN}
    WORKING_DIRECTORY "${WORK_DIR}"
    OUTPUT_VARIABLE out
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  string(TIMESTAMP ended "%s" UTC)
  math(EXPR took "${ended} - ${started}")
  set(output "${out}${errors}" PARENT_SCOPE)
  set(seconds ${took} PARENT_SCOPE)
  set(ctest_status ${status} PARENT_SCOPE)
endfunction()

function(expect_listings count when)
  file(STRINGS "${starts_file}" starts)
  list(LENGTH starts listed)
  if(NOT listed EQUAL count)
    message(FATAL_ERROR "${when}: the hanging program was listed ${listed} times, expected ${count}")
  endif()
endfunction()

run_ctest(-N)
if(NOT ctest_status EQUAL 0)
  message(FATAL_ERROR "ctest -N ended with status ${ctest_status}:\n${output}")
endif()
# A case listed without its fields makes the placeholder; the cases listed beside it stay.
foreach(listed hangs_NOT_BUILT garbage_NOT_BUILT fieldless_NOT_BUILT "fieldless\\.good")
  if(NOT output MATCHES "${listed}")
    message(FATAL_ERROR "ctest -N does not list ${listed}:\n${output}")
  endif()
endforeach()
expect_listings(1 "the first ctest -N")

run_ctest(-N)
expect_listings(1 "a second ctest -N")
if(seconds GREATER_EQUAL listing_timeout)
  message(FATAL_ERROR "a second ctest -N took ${seconds} s, as long as the listing's time limit")
endif()

# A rebuild (the program's contents change) lists it again.
set(suffix "")
if(CMAKE_HOST_WIN32)
  set(suffix ".exe")
endif()
file(APPEND "${WORK_DIR}/hangs${suffix}" "rebuilt")
run_ctest(-N)
expect_listings(2 "ctest -N after a rebuild")

run_ctest(--output-on-failure)
foreach(expected
    "hangs_NOT_BUILT .*Failed +Error regular expression found in output\\. Regex=\\[cannot list the cases of [^\n]*hangs"
    "hangs with --list --format json within ${listing_timeout} s: status [^\n]*; kept until the program is rebuilt, remove [^\n]*hangs_cases\\.cmake\\.stamp to list it again now"
    "garbage_NOT_BUILT .*Failed +Error regular expression found in output\\. Regex=\\[cannot list the cases of [^\n]*garbage"
    "garbage[^\n]*: listing not understood: 'not a listing'; kept until"
    "fieldless[^\n]*: listing not understood: no name, source_path, start_line in '[^\n]*'; kept until"
    "fieldless\\.good [.]+ +Passed")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "ctest's output does not match '${expected}':\n${output}")
  endif()
endforeach()
# The summary line shows the stamp's path as it is, so that it can be pasted.
foreach(stamp hangs garbage fieldless)
  string(FIND "${output}" "remove ${WORK_DIR}/${stamp}_cases.cmake.stamp to list it again now]"
    found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the ${stamp} placeholder's summary does not show its stamp's path as it "
                        "is:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "each failed listing ran once per build; its placeholder fails with its reason, "
               "and the cases listed beside a case without its fields stay")
