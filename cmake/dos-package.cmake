# The DOS distribution: carvex-VERSION-dos.zip holding CARVEX.COM and its
# plain-text manual CARVEX.TXT (CR LF line ends), both at the top of the zip
# under 8.3 names.
#
#   cmake --preset dos && cmake --build --preset dos --target package
#   (or: cd build/dos && cpack)
#
# Included by the top-level CMakeLists.txt in the dos build, after dos.cmake,
# which makes CARVEX.COM (target carvex_com, file ${CARVEX_COM}).

if(NOT DEFINED CARVEX_COM)
  set(CARVEX_COM ${CMAKE_BINARY_DIR}/CARVEX.COM)
endif()

# The manual for DOS, with the version of project() and DOS line ends.
configure_file(${PROJECT_SOURCE_DIR}/doc/CARVEX.TXT.in ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.TXT
    @ONLY NEWLINE_STYLE CRLF)

install(PROGRAMS ${CARVEX_COM} DESTINATION .)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.TXT DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The carvex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-dos)
# The two files at the top of the zip, with no folder around them.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

include(CPack)
