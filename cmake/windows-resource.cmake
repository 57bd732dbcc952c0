# What carvex.exe says about itself: the version information and the
# application manifest of src/windows/carvex.rc.in and carvex.manifest.in,
# with the version of project(), the description of project() and the
# copyright line of LICENSE; and, in its header, the date of the sources
# (cmake/source-date.cmake) as its link time.
#
# Included by cmake/windows.cmake after the target carvex is made.

enable_language(RC)

# Windows writes a version as four numbers; the parts that project() leaves
# out are 0.
set(carvex_parts)
foreach(part IN ITEMS MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND carvex_parts 0)
  else()
    list(APPEND carvex_parts ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN carvex_parts "," CARVEX_WINDOWS_VERSION_COMMAS)
list(JOIN carvex_parts "." CARVEX_WINDOWS_VERSION)

file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE carvex_copyright REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT carvex_copyright MATCHES "^Copyright \\(c\\) [0-9, -]+ (.+)$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDER\"")
endif()
set(CARVEX_WINDOWS_COPYRIGHT "${carvex_copyright}")
set(CARVEX_WINDOWS_AUTHOR "${CMAKE_MATCH_1}")
set(CARVEX_WINDOWS_DESCRIPTION "carvex: ${PROJECT_DESCRIPTION}")

set(CARVEX_WINDOWS_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/carvex.manifest)
configure_file(${PROJECT_SOURCE_DIR}/src/windows/carvex.manifest.in ${CARVEX_WINDOWS_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/windows/carvex.rc.in ${CMAKE_CURRENT_BINARY_DIR}/carvex.rc
    @ONLY)
target_sources(carvex PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/carvex.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/carvex.rc PROPERTIES
    OBJECT_DEPENDS ${CARVEX_WINDOWS_MANIFEST})

# ld writes SOURCE_DATE_EPOCH of its environment into the header as the link
# time (without it, the time of the link); a new date links again.
list(JOIN carvex_source_date_command " " carvex_link_launcher)
set_property(TARGET carvex PROPERTY RULE_LAUNCH_LINK "${carvex_link_launcher}")
set_property(TARGET carvex APPEND PROPERTY LINK_DEPENDS ${CARVEX_SOURCE_DATE_FILE})
