# `cpack -G ZIP` in a Windows build folder packs the installed programs with a short README,
# for trying the build on a real Windows machine: unpacked anywhere, the suite finds kivo beside
# itself.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/README.txt DESTINATION .)
endif()
set(CPACK_PACKAGE_NAME new_alarm_intake)
set(CPACK_PACKAGE_VENDOR new_alarm_intake)
set(CPACK_GENERATOR ZIP)
# README.txt and bin/ at the top of the zip, not under a folder named after the package.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
