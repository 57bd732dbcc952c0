# Installing carvex, and packaging it for Debian with CPack.
#
#   cmake --install build/release [--prefix P]   bin/carvex, share/man/man1/carvex.1
#   (cd build/release && cpack -G DEB)            carvex_VERSION_ARCH.deb
#
# The version is the one of project() in CMakeLists.txt; it reaches the manual
# page's footer, the package and its changelog from there.

include(GNUInstallDirs)

set(CARVEX_MAINTAINER "The carvex developers <carvex@users.noreply.example.org>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

set(carvex_doc ${PROJECT_SOURCE_DIR}/doc)
set(carvex_out ${CMAKE_CURRENT_BINARY_DIR}/doc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${carvex_doc}/changelog.in ${carvex_doc}/copyright.in ${PROJECT_SOURCE_DIR}/LICENSE)

# The manual page: the Linux page of the one manual source.
include(${PROJECT_SOURCE_DIR}/cmake/manual.cmake)
set(CARVEX_MANUAL_PAGE ${carvex_out}/carvex.1)
carvex_manual(linux ${CARVEX_MANUAL_PAGE})

install(TARGETS carvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${carvex_out}/carvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)

# What the Debian package holds besides the program: the manual page and the
# changelog compressed as Debian wants them, and the copyright file in the
# machine-readable format, with the licence text taken from LICENSE. These are
# a component of their own that a plain `cmake --install` leaves out.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE carvex_license)
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" carvex_license "${carvex_license}")
string(REGEX REPLACE "\n+$" "" carvex_license "${carvex_license}")
string(REPLACE "\n\n" "\n.\n" carvex_license "${carvex_license}")
string(REPLACE "\n" "\n " CARVEX_LICENSE_TEXT " ${carvex_license}")
configure_file(${carvex_doc}/copyright.in ${carvex_out}/deb/copyright @ONLY)
configure_file(${carvex_doc}/changelog.in ${carvex_out}/changelog @ONLY)

find_program(CARVEX_GZIP gzip)
if(CARVEX_GZIP)
  set(carvex_deb_files)
  foreach(file IN ITEMS carvex.1 changelog)
    add_custom_command(
        OUTPUT ${carvex_out}/deb/${file}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${carvex_out}/${file} ${carvex_out}/deb/${file}
        COMMAND ${CARVEX_GZIP} -9nf ${carvex_out}/deb/${file}
        DEPENDS ${carvex_out}/${file}
        VERBATIM)
    list(APPEND carvex_deb_files ${carvex_out}/deb/${file}.gz)
  endforeach()
  add_custom_target(carvex_deb_files ALL DEPENDS ${carvex_deb_files})

  install(FILES ${carvex_out}/deb/carvex.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${carvex_out}/deb/copyright ${carvex_out}/deb/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}
      COMPONENT debian EXCLUDE_FROM_ALL)
else()
  message(STATUS "gzip not found: the Debian package cannot be made")
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One package of the program and the Debian files; the uncompressed manual
# page of `cmake --install` stays out of it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The carvex developers")
set(CPACK_PACKAGE_CONTACT "${CARVEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

# The package's architecture is Debian's name of the processor that the
# program was built for: the build machine's, or that of the cross
# compiler's triple (cmake/linux-cross.cmake).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture --host-type ${CMAKE_CXX_COMPILER_TARGET}
                          --query DEB_HOST_ARCH
                  OUTPUT_VARIABLE CARVEX_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE CARVEX_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CARVEX_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends: dpkg-shlibdeps on the build machine's own processor, and in
# a cross build read from the program when cpack runs (deb-depends.cmake).
# cpack reads the date from the project config file too (source-date.cmake).
set(carvex_cpack_config ${CMAKE_CURRENT_BINARY_DIR}/carvex-cpack-config.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${carvex_cpack_config})
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(GENERATE OUTPUT ${carvex_cpack_config} CONTENT "\
include(${CARVEX_SOURCE_DATE_FILE})
set(CARVEX_PROGRAM $<TARGET_FILE:carvex>)
set(CARVEX_READELF ${CMAKE_READELF})
include(${PROJECT_SOURCE_DIR}/cmake/deb-depends.cmake)
")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  file(GENERATE OUTPUT ${carvex_cpack_config} CONTENT "include(${CARVEX_SOURCE_DATE_FILE})\n")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CARVEX_MAINTAINER}")
# The synopsis line is the summary above; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "carvex copies one file into a series of files of at most a given number of
bytes (1455360 unless told otherwise), named after the file with the suffixes
aa, ab and so on up to zz. The pieces are plain slices of the file: joined in
the order of their names, for example with cat, they give it back byte for
byte.
.
It takes only the file name and the size on its command line, never changes
the input, and reports every failure with one message and exit status 1,
leaving the pieces already written complete.")

# Debian's own tools link with full RELRO and drop the .comment and .note
# sections that the compiler leaves in a stripped program; so does this
# package. (The CPack strip takes no options, hence the script that runs on
# the staged files before they are packed.) It needs only the libraries
# whose symbols it takes (--as-needed): the C library, and on armhf libgcc_s
# for unwinding.
target_link_options(carvex PRIVATE LINKER:-z,relro LINKER:-z,now LINKER:--as-needed)
if(CMAKE_STRIP)
  set(carvex_strip_script ${CMAKE_CURRENT_BINARY_DIR}/carvex-deb-strip.cmake)
  file(WRITE ${carvex_strip_script} "\
file(GLOB_RECURSE programs \"\${CPACK_TEMPORARY_INSTALL_DIRECTORY}/carvex\")
list(FILTER programs INCLUDE REGEX \"/${CMAKE_INSTALL_BINDIR}/carvex\$\")
if(NOT programs)
  message(FATAL_ERROR \"no ${CMAKE_INSTALL_BINDIR}/carvex under \${CPACK_TEMPORARY_INSTALL_DIRECTORY}\")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                          \"\${program}\" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
")
  set(CPACK_PRE_BUILD_SCRIPTS ${carvex_strip_script})
endif()
# The package's Installed-Size, counted as dpkg does rather than from the
# file system that the package was staged on.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-installed-size.cmake)

include(CPack)
