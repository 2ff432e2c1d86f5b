# Adds <name>_win32.cpp or <name>_posix.cpp for each name, as the target platform needs.
function(target_platform_sources target)
  if(WIN32)
    set(suffix _win32)
  else()
    set(suffix _posix)
  endif()
  foreach(name IN LISTS ARGN)
    target_sources(${target} PRIVATE ${name}${suffix}.cpp)
  endforeach()
endfunction()

# Parsing GoogleTest's headers took over a second of each test file's compile. Only clang's are
# precompiled: g++ 12 loses the diagnostic pragmas of a precompiled header, so warnings libstdc++
# silences in its own code would fail the build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TEST_PROGRAMS_PRECOMPILE_GOOGLETEST ON)
else()
  set(TEST_PROGRAMS_PRECOMPILE_GOOGLETEST OFF)
endif()

# Test code is compiled for debugging even in an optimized build: at -Og GoogleTest's expansions
# take about half the time they take at -O2 with debug information, and what the tests check,
# the product's libraries and programs, keeps the build's own level.
function(target_test_code_optimization target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  endif()
endfunction()

# Adds a GoogleTest program and runs it as one CTest test. Each of PROGRAMS is built first and
# published to the test as ${PUBLISH_PREFIX}<program>, the one way a test finds a built program.
function(add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;PROGRAMS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} test_support GTest::gmock GTest::gtest_main)
  target_test_code_optimization(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TEST_PROGRAMS_UNITY_BUILD})
  if(TEST_PROGRAMS_PRECOMPILE_GOOGLETEST)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(environment "")
  foreach(program IN LISTS arg_PROGRAMS)
    add_dependencies(${name} ${program})
    list(APPEND environment "${PUBLISH_PREFIX}${program}=$<TARGET_FILE:${program}>")
  endforeach()
  if(environment)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

# Windows: links the application manifest into a program: long paths, the UTF-8 code page for
# the ANSI functions and the C runtime, and Windows 10 and 11 as supported systems. MSVC's linker
# merges a .manifest source itself. mingw-w64 gets it as a resource, compiled by a command of its
# own (windres, or llvm-windres in an MSYS2 clang environment), so that no C++ flag ever reaches
# the resource compiler.
function(target_windows_manifest target)
  if(NOT WIN32)
    return()
  endif()
  set(manifest ${PROJECT_SOURCE_DIR}/cmake/windows/app.manifest)
  if(MSVC)
    # The manifest holds the execution level itself; the linker's own would be a second one.
    target_sources(${target} PRIVATE ${manifest})
    target_link_options(${target} PRIVATE /MANIFESTUAC:NO)
    return()
  endif()
  set(object ${PROJECT_BINARY_DIR}/app_manifest.o)
  set(resource_compiler "${CMAKE_RC_COMPILER}")
  if(NOT resource_compiler)
    find_program(WINDRES_PROGRAM NAMES windres llvm-windres REQUIRED)
    set(resource_compiler "${WINDRES_PROGRAM}")
  endif()
  if(NOT TARGET app_manifest)
    set(APP_MANIFEST ${manifest})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/app.rc.in ${PROJECT_BINARY_DIR}/app.rc
                   @ONLY)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${resource_compiler} -O coff -i ${PROJECT_BINARY_DIR}/app.rc -o ${object}
      DEPENDS ${PROJECT_BINARY_DIR}/app.rc ${manifest}
      COMMENT "Compiling the application manifest")
    add_custom_target(app_manifest DEPENDS ${object})
  endif()
  add_dependencies(${target} app_manifest)
  target_link_libraries(${target} PRIVATE ${object})
endfunction()

# Windows cross builds: runs the Win32Console tests of a test program once more under a
# terminal, which script(1) gives wine; its console then has a screen, so they must not skip.
function(add_console_test name)
  if(NOT WIN32 OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  find_program(SCRIPT_PROGRAM script)
  if(NOT SCRIPT_PROGRAM)
    return()
  endif()
  add_test(NAME ${name}_on_a_console
           COMMAND ${SCRIPT_PROGRAM} -qec
                   "'${CMAKE_CROSSCOMPILING_EMULATOR}' '$<TARGET_FILE:${name}>' --gtest_filter=Win32Console.*"
                   /dev/null)
  get_test_property(${name} ENVIRONMENT environment)
  if(NOT environment)
    set(environment "")
  endif()
  list(APPEND environment "TEST_CONSOLE_REQUIRED=1")
  set_tests_properties(${name}_on_a_console PROPERTIES ENVIRONMENT "${environment}")
endfunction()
