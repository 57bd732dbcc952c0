# Read by cpack (CPACK_PROJECT_CONFIG_FILE, set in packaging.cmake) in a
# cross build: the Depends of the package, from the program itself.
# dpkg-shlibdeps cannot do it here: it looks for the libraries of the
# package's architecture where dpkg installed them, and Debian's *-cross
# packages are not that architecture's own packages. The program names each
# library that it needs (NEEDED), and each version of that library's symbols
# that it takes (the version needs): it needs the package of each library in
# at least the newest of those versions, the version that the package gives
# its symbols. For glibc's libraries that is libc6 (>= 2.34) for GLIBC_2.34.
#
# Takes CARVEX_PROGRAM (the program) and CARVEX_READELF (the target's
# readelf); sets CPACK_DEBIAN_PACKAGE_DEPENDS.

# Each library that the program may need, and its package.
set(carvex_packages libc.so.6 libc6 libm.so.6 libc6 libgcc_s.so.1 libgcc-s1)

execute_process(COMMAND ${CARVEX_READELF} --wide --dynamic --version-info ${CARVEX_PROGRAM}
                OUTPUT_VARIABLE carvex_dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]\n]+\\]" carvex_needed "${carvex_dynamic}")
list(TRANSFORM carvex_needed REPLACE ".*\\[(.*)\\]" "\\1")
# The version needs: a line "File: LIBRARY  Cnt: N" followed by the lines
# "Name: VERSION" of that library.
string(REGEX MATCH "Version needs section.*" carvex_version_needs "${carvex_dynamic}")
string(REGEX MATCHALL "(File|Name): [^ \n]+" carvex_version_needs "${carvex_version_needs}")

# For each package, the newest version of its libraries that the program
# takes (libc.so.6 and libm.so.6 are both libc6).
set(carvex_names)
foreach(library IN LISTS carvex_needed)
  list(FIND carvex_packages ${library} at)
  if(at LESS 0)
    message(FATAL_ERROR "${CARVEX_PROGRAM} needs ${library}, whose package the .deb does not know "
                        "(cmake/deb-depends.cmake)")
  endif()
  math(EXPR at "${at} + 1")
  list(GET carvex_packages ${at} package)
  list(APPEND carvex_names ${package})
  set(in_library FALSE)
  foreach(entry IN LISTS carvex_version_needs)
    if(entry MATCHES "^File: (.*)")
      string(COMPARE EQUAL "${CMAKE_MATCH_1}" ${library} in_library)
    elseif(in_library AND entry MATCHES "^Name: [A-Z_]+_([0-9.]+)$")
      if(NOT newest_${package} OR CMAKE_MATCH_1 VERSION_GREATER newest_${package})
        set(newest_${package} ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES carvex_names)
list(SORT carvex_names)
set(carvex_depends)
foreach(package IN LISTS carvex_names)
  if(newest_${package})
    string(APPEND package " (>= ${newest_${package}})")
  endif()
  list(APPEND carvex_depends "${package}")
endforeach()
list(JOIN carvex_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "Depends, read from ${CARVEX_PROGRAM}: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
