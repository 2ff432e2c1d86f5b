# Cross build for Windows x86-64 with clang, on GCC's mingw-w64 runtime and libstdc++ (Debian's
# g++-mingw-w64-x86-64-posix): the same C++ runtime as the g++ build, a second compiler's
# warnings and code generation over it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
# The GCC whose runtime this build links; it also builds libbacktrace (cmake/WindowsBacktrace.cmake).
set(MINGW_GCC ${MINGW_TRIPLE}-gcc-posix)

# clang does not recognise Debian's GCC folder (its version is "12-posix"), so libstdc++'s
# headers and the folder of its libraries are named here; the folders clang would look in for
# them hold none.
execute_process(COMMAND ${MINGW_TRIPLE}-g++-posix -print-file-name=libstdc++.a
                OUTPUT_VARIABLE _mingw_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _mingw_status)
if(NOT _mingw_status EQUAL 0 OR NOT IS_ABSOLUTE "${_mingw_libstdcxx}")
  message(FATAL_ERROR "clang mingw-w64 build: cannot find GCC's mingw-w64 runtime through "
                      "${MINGW_TRIPLE}-g++-posix (install g++-mingw-w64-x86-64-posix)")
endif()
get_filename_component(_mingw_gcc_directory "${_mingw_libstdcxx}" DIRECTORY)
set(_mingw_cxx_include ${_mingw_gcc_directory}/include/c++)

# GCC's runtime keeps thread_local in emulated TLS (__emutls), which clang uses only when asked.
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -isystem ${_mingw_cxx_include} -isystem ${_mingw_cxx_include}/${MINGW_TRIPLE} -isystem ${_mingw_cxx_include}/backward")
set(CMAKE_C_FLAGS_INIT "-femulated-tls")

# Static runtime, as in the g++ build; -pthread adds winpthreads, which g++'s posix flavour links
# of itself. lld when it is there, else the mingw-w64 binutils' ld.
set(_mingw_link_flags "-static -static-libgcc -static-libstdc++ -pthread -L${_mingw_gcc_directory}")
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  string(APPEND _mingw_link_flags " -fuse-ld=lld")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_mingw_link_flags}")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the build's own test steps run the programs through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
