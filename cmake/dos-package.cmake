# The DOS distribution: CARVEX.ZIP, a FreeDOS package.
#
#   cmake --preset dos && cmake --build --preset dos --target package
#
# gives build/dos/CARVEX.ZIP, laid out as FreeDOS installs packages, every
# name 8.3 and every text with CR LF line ends:
#
#   APPINFO/CARVEX.LSM        the package's description (doc/CARVEX.LSM.in)
#   BIN/CARVEX.COM            the program
#   DOC/CARVEX/CARVEX.TXT     its manual
#   DOC/CARVEX/LICENSE.TXT    the licence
#   SOURCE/CARVEX/SOURCES.ZIP the sources, zipped again since their names are
#                             not 8.3, under a folder carvex-VERSION
#
# Included by the top-level CMakeLists.txt in the dos build, after dos.cmake,
# which makes CARVEX.COM (target carvex_com, file ${CARVEX_COM}) and
# CARVEX.TXT (${CARVEX_TXT}). The zip itself is made by dos-zip.cmake.

# The date the package's description was entered: the day of the sources
# (cmake/source-date.cmake), for a build that repeats.
set(CARVEX_LSM_DATE ${CARVEX_SOURCE_DATE})
configure_file(${PROJECT_SOURCE_DIR}/doc/CARVEX.LSM.in ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.LSM
    @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.TXT
    @ONLY NEWLINE_STYLE CRLF)

set(CARVEX_DOS_ZIP ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.ZIP)
add_custom_command(
    OUTPUT ${CARVEX_DOS_ZIP}
    COMMAND ${carvex_source_date_command} ${CMAKE_COMMAND}
            -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
            -D BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D VERSION=${PROJECT_VERSION}
            -D PROGRAM=${CARVEX_COM}
            -D MANUAL=${CARVEX_TXT}
            -D OUTPUT=${CARVEX_DOS_ZIP}
            -P ${PROJECT_SOURCE_DIR}/cmake/dos-zip.cmake
    DEPENDS ${CARVEX_COM} ${CARVEX_TXT} ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.LSM
            ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.TXT ${PROJECT_SOURCE_DIR}/cmake/dos-zip.cmake
            ${CARVEX_SOURCE_DATE_FILE}
    VERBATIM
    COMMENT "Packing CARVEX.ZIP")
include(${PROJECT_SOURCE_DIR}/cmake/package-target.cmake)
carvex_package_target(${CARVEX_DOS_ZIP})
add_dependencies(package carvex_com)
