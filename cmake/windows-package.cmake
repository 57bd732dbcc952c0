# The Windows distribution: carvex-VERSION-windows-x86_64.zip holding
# carvex.exe, its manual carvex.txt and LICENSE.txt, both as CR LF text, at the
# top of the zip.
#
#   cmake --build --preset windows --target package
#
# Included by cmake/windows.cmake, which makes carvex.exe (target carvex).

# The manual: the Windows page of the one manual source, as CR LF text.
include(${PROJECT_SOURCE_DIR}/cmake/manual.cmake)
carvex_manual(windows ${CMAKE_CURRENT_BINARY_DIR}/carvex.txt)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE carvex_license_text)
string(REPLACE "\r\n" "\n" carvex_license_text "${carvex_license_text}")
string(REPLACE "\n" "\r\n" carvex_license_text "${carvex_license_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt "${carvex_license_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

install(TARGETS carvex RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/carvex.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
    DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The carvex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

include(CPack)
