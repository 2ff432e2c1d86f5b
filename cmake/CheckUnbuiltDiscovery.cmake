# A suite program that is not built takes no other test down: ctest runs the build's other
# tests, and one failing never_built_NOT_BUILT test says why.
# Needs -DCTEST=... -DWORK_DIR=... (a folder of its own, emptied first)
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/discovery_check" -B "${WORK_DIR}"
  OUTPUT_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot configure the check's build in '${WORK_DIR}': status ${status}")
endif()
execute_process(
  COMMAND "${CTEST}" --output-on-failure
  WORKING_DIRECTORY "${WORK_DIR}"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
foreach(expected
    "other_test .* Passed"
    "never_built_NOT_BUILT .*Failed"
    "cannot list the cases of [^\n]*never_built: it is not built yet"
    "50% tests passed, 1 tests failed out of 2")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "ctest's output does not match '${expected}':\n${output}${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the unbuilt program's placeholder fails with its reason; the other test ran")
