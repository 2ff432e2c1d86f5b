# Windows (mingw-w64): GCC's libbacktrace, which reads the DWARF that g++ puts into a PE file,
# built from the GCC sources Debian ships (package gcc-12-source). No distribution packages it
# for mingw. Only its own folder and GCC's include folder are taken from the tarball, once per
# build tree. Without the sources the build goes on, and a backtrace asked for says it cannot be
# captured.

set(GCC_SOURCE_TARBALL "" CACHE FILEPATH
    "GCC source tarball to build libbacktrace from for the Windows build (empty: look in /usr/src)")
set(WINDOWS_LIBBACKTRACE_FROM "" CACHE PATH
    "libbacktrace folder of another Windows build tree, built already, to link in place of a build")

# Links the libbacktrace extracted and built under root (source/, build/) into target.
function(link_windows_libbacktrace target root)
  # backtrace.h includes gstdint.h, which configure writes into the build folder.
  target_include_directories(${target} SYSTEM PRIVATE "${root}/source/libbacktrace" "${root}/build")
  target_compile_definitions(${target} PRIVATE RUNNER_HAVE_LIBBACKTRACE)
  target_link_libraries(${target} PRIVATE "${root}/build/.libs/libbacktrace.a")
endfunction()

# Links libbacktrace into target and defines RUNNER_HAVE_LIBBACKTRACE there, when the sources
# can be found. The library is C, built by the mingw-w64 GCC the cross toolchain files name
# (MINGW_GCC), so the g++ and the clang builds link the same one; it reads the DWARF either
# compiler writes.
function(target_windows_libbacktrace target)
  if(NOT MINGW_GCC)
    message(STATUS "Windows backtraces: off; this build has none (only the mingw-w64 cross "
                   "toolchains in cmake/ build GCC's libbacktrace)")
    return()
  endif()
  # CI's second Windows build takes the first one's: extracting and configuring it took a while.
  if(WINDOWS_LIBBACKTRACE_FROM)
    if(NOT EXISTS "${WINDOWS_LIBBACKTRACE_FROM}/build/.libs/libbacktrace.a")
      message(FATAL_ERROR "Windows backtraces: no libbacktrace.a in "
                          "'${WINDOWS_LIBBACKTRACE_FROM}/build/.libs' (WINDOWS_LIBBACKTRACE_FROM): "
                          "build that tree first")
    endif()
    link_windows_libbacktrace(${target} "${WINDOWS_LIBBACKTRACE_FROM}")
    message(STATUS "Windows backtraces: libbacktrace from ${WINDOWS_LIBBACKTRACE_FROM}")
    return()
  endif()
  set(tarball "${GCC_SOURCE_TARBALL}")
  if(NOT tarball)
    execute_process(COMMAND ${MINGW_GCC} -dumpversion
                    OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "^[0-9]+" major "${gcc_version}")
    file(GLOB found "/usr/src/gcc-${major}/gcc-${major}.*.tar.xz")
    list(SORT found)
    list(POP_BACK found tarball)
  endif()
  if(NOT tarball OR NOT EXISTS "${tarball}")
    message(STATUS "Windows backtraces: off; no GCC source tarball found (install gcc-12-source "
                   "or set GCC_SOURCE_TARBALL)")
    return()
  endif()

  set(root "${CMAKE_BINARY_DIR}/libbacktrace")
  set(source "${root}/source")
  set(stamp "${source}/.extracted-from")
  set(extracted "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" extracted)
  endif()
  if(NOT extracted STREQUAL tarball)
    message(STATUS "Windows backtraces: extracting libbacktrace from ${tarball}")
    file(REMOVE_RECURSE "${source}")
    file(MAKE_DIRECTORY "${source}")
    # The auxiliary scripts at the top are what libbacktrace's configure looks for in "..".
    execute_process(
      COMMAND tar -xJf "${tarball}" --strip-components=1 --wildcards
              "*/libbacktrace/*" "*/include/*" "*/config.guess" "*/config.sub" "*/install-sh"
              "*/ltmain.sh" "*/missing" "*/mkinstalldirs"
      WORKING_DIRECTORY "${source}"
      RESULT_VARIABLE status
      ERROR_VARIABLE error)
    if(NOT status EQUAL 0 OR NOT EXISTS "${source}/libbacktrace/configure")
      message(WARNING "Windows backtraces: off; cannot extract libbacktrace from ${tarball}: "
                      "${error}")
      return()
    endif()
    file(WRITE "${stamp}" "${tarball}")
  endif()

  execute_process(COMMAND ${MINGW_GCC} -dumpmachine
                  OUTPUT_VARIABLE host OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(build "${root}/build")
  set(library "${build}/.libs/libbacktrace.a")
  # libbacktrace is an autotools project: make builds it whatever generator builds ours, and
  # without make's job server from above it is given the machine's cores itself.
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  include(ExternalProject)
  ExternalProject_Add(libbacktrace_windows
    SOURCE_DIR "${source}/libbacktrace"
    BINARY_DIR "${build}"
    PREFIX "${root}"
    CONFIGURE_COMMAND "<SOURCE_DIR>/configure" --quiet "--host=${host}" --disable-shared
                      "CC=${MINGW_GCC}" "CFLAGS=-O2"
    BUILD_COMMAND make -j${cores} libbacktrace.la
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${library}"
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)
  add_dependencies(${target} libbacktrace_windows)
  link_windows_libbacktrace(${target} "${root}")
  message(STATUS "Windows backtraces: libbacktrace from ${tarball}")
endfunction()
