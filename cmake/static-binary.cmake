# The program linked statically, for any Linux machine of its processor
# whatever its C library: carvex-VERSION-linux-ARCH.tar.gz, holding a folder
# carvex-VERSION-linux-ARCH with the program, its manual page carvex.1 and
# the licence.
#
#   cmake --build build/release --target tarball
#
# glibc's own static libraries are linked in (-static), on every processor
# alike; musl would give a smaller program, but Debian has it for x86-64
# only. Included by the top-level CMakeLists.txt after packaging.cmake, which
# makes the manual page (CARVEX_MANUAL_PAGE) and the package's architecture
# (CARVEX_DEB_ARCHITECTURE).

get_target_property(carvex_sources carvex SOURCES)
add_executable(carvex_static EXCLUDE_FROM_ALL ${carvex_sources})
target_link_libraries(carvex_static PRIVATE carvex_core)
carvex_host_target(carvex_static)
target_link_options(carvex_static PRIVATE -static LINKER:-z,relro LINKER:-z,now)
set_target_properties(carvex_static PROPERTIES OUTPUT_NAME carvex
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/static)

# The processor as the file name gives it: the kernel's name of it, but
# armhf for 32-bit ARM with its floating point, as Debian names it.
if(CARVEX_DEB_ARCHITECTURE STREQUAL "armhf")
  set(carvex_arch armhf)
else()
  set(carvex_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CARVEX_TARBALL_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${carvex_arch})
set(carvex_stage ${CMAKE_CURRENT_BINARY_DIR}/static/${CARVEX_TARBALL_NAME})
set(carvex_tarball ${CMAKE_CURRENT_BINARY_DIR}/${CARVEX_TARBALL_NAME}.tar.gz)

# Stripped as the package's program is (packaging.cmake). GNU tar lists the
# entries in the order of their names, owned by root, and dated
# SOURCE_DATE_EPOCH (source-date.cmake), and gzip leaves out a name and a
# time of its own, so that two builds give the same bytes.
find_program(CARVEX_TAR tar REQUIRED)
add_custom_command(
    OUTPUT ${carvex_tarball}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${carvex_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${carvex_stage}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:carvex_static> ${CARVEX_MANUAL_PAGE}
            ${PROJECT_SOURCE_DIR}/LICENSE ${carvex_stage}/
    COMMAND ${CMAKE_STRIP} --strip-all --remove-section=.comment --remove-section=.note
            ${carvex_stage}/carvex
    COMMAND ${CARVEX_TAR} --create --file=${carvex_tarball} --format=gnu --sort=name
            --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
            --mtime=@${CARVEX_SOURCE_DATE_EPOCH} "--use-compress-program=gzip -9n"
            --directory=${CMAKE_CURRENT_BINARY_DIR}/static ${CARVEX_TARBALL_NAME}
    DEPENDS carvex_static ${CARVEX_MANUAL_PAGE} ${PROJECT_SOURCE_DIR}/LICENSE
            ${CARVEX_SOURCE_DATE_FILE}
    VERBATIM
    COMMENT "Packing ${CARVEX_TARBALL_NAME}.tar.gz")
add_custom_target(tarball DEPENDS ${carvex_tarball})
