# The Windows distribution: carvex-VERSION-windows-x86_64.zip holding
# carvex.exe, its manual carvex.txt and LICENSE.txt, both as CR LF text, at the
# top of the zip, in that order.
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

# The zip is what `cmake --install` puts in a folder of its own, packed by
# cmake's own archiver with the files named one by one: given a folder, it
# would take them in the order of the file system, which differs from one
# machine to the next. Every entry is dated SOURCE_DATE_EPOCH
# (cmake/source-date.cmake).
set(carvex_zip ${CMAKE_CURRENT_BINARY_DIR}/${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64.zip)
set(carvex_zip_stage ${CMAKE_CURRENT_BINARY_DIR}/zip)
add_custom_command(
    OUTPUT ${carvex_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${carvex_zip_stage} ${carvex_zip}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${carvex_zip_stage}
    COMMAND ${CMAKE_COMMAND} -E chdir ${carvex_zip_stage} ${carvex_source_date_command}
            ${CMAKE_COMMAND} -E tar cf ${carvex_zip} --format=zip carvex.exe carvex.txt LICENSE.txt
    DEPENDS carvex ${CMAKE_CURRENT_BINARY_DIR}/carvex.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
            ${CARVEX_SOURCE_DATE_FILE}
    VERBATIM
    COMMENT "Packing ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64.zip")
include(${PROJECT_SOURCE_DIR}/cmake/package-target.cmake)
carvex_package_target(${carvex_zip})
