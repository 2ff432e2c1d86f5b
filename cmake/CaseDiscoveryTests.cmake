# Run by ctest (through the include file discover_cases writes): lists the program's cases,
# writes an add_test for each into CASE_TESTS_FILE, and includes it.

function(list_cases output format)
  execute_process(
    COMMAND ${CASE_EMULATOR} "${CASE_PROGRAM}" --list --format ${format}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR
      "cannot list the cases of '${CASE_PROGRAM}' (--format ${format}): status ${status}\n"
      "${errors}")
  endif()
  string(REPLACE "\r" "" listing "${listing}")
  set(${output} "${listing}" PARENT_SCOPE)
endfunction()

# Calls back with each line of text; walks by position, as a CMake list would split at ';'.
macro(for_each_line text variable)
  set(_rest "${${text}}")
  set(${variable}_all "")
  while(NOT _rest STREQUAL "")
    string(FIND "${_rest}" "\n" _end)
    if(_end EQUAL -1)
      set(_line "${_rest}")
      set(_rest "")
    else()
      string(SUBSTRING "${_rest}" 0 ${_end} _line)
      math(EXPR _next "${_end} + 1")
      string(SUBSTRING "${_rest}" ${_next} -1 _rest)
    endif()
    if(NOT _line STREQUAL "")
      list(APPEND ${variable}_all "${_line}")
    endif()
  endwhile()
endmacro()

list_cases(terse terse)
list_cases(json json)

# Declarations and ignore marks from the JSON listing, by case name.
for_each_line(json json_line)
foreach(line IN LISTS json_line_all)
  string(JSON event ERROR_VARIABLE not_json GET "${line}" event)
  if(not_json OR NOT event STREQUAL "discovered")
    continue()
  endif()
  string(JSON name GET "${line}" name)
  string(JSON source GET "${line}" source_path)
  string(JSON start_line GET "${line}" start_line)
  string(JSON ignore GET "${line}" ignore)
  set("case_source_${name}" "${CASE_SOURCE_DIR}/${source}:${start_line}")
  set("case_ignored_${name}" "${ignore}")
endforeach()

set(script "")
for_each_line(terse terse_line)
foreach(line IN LISTS terse_line_all)
  if(NOT line MATCHES "^(.+): (test|benchmark)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(test "${CASE_TEST_PREFIX}${name}")
  string(APPEND script
    "add_test([==[${test}]==] ${CASE_EMULATOR} [==[${CASE_PROGRAM}]==] --exact [==[${name}]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${CASE_ENVIRONMENT}]==]")
  if(DEFINED "case_source_${name}")
    string(APPEND script " DEF_SOURCE_LINE [==[${case_source_${name}}]==]")
  endif()
  if("${case_ignored_${name}}" STREQUAL "ON" OR "${case_ignored_${name}}" STREQUAL "true")
    string(APPEND script " DISABLED TRUE")
  endif()
  string(APPEND script ")\n")
endforeach()

file(WRITE "${CASE_TESTS_FILE}" "${script}")
include("${CASE_TESTS_FILE}")
