# The one date that every artifact carries, so that two builds of the same
# sources give the same bytes: the times of the entries of the zips and of the
# .deb, the link time in the header of carvex.exe, and the Entered-date of the
# DOS package's description. It is, in this order:
#
#   SOURCE_DATE_EPOCH from the environment, when it is set at configure time;
#   the date of the last commit, when the source folder is a git work tree;
#   the date of the newest entry of doc/changelog.in, for sources outside git
#   (such as those in CARVEX.ZIP), which the version's release date stands for.
#
# The date is taken when cmake configures: setting SOURCE_DATE_EPOCH for the
# build alone changes nothing, and a commit made since needs a new configure.
# Sets CARVEX_SOURCE_DATE_EPOCH (seconds since 1970, UTC) and
# CARVEX_SOURCE_DATE (YYYY-MM-DD), and puts the date in the environment of
# this configure (string(TIMESTAMP) takes it from there), of cpack and, through
# carvex_source_date_command, of the build's own tools; CARVEX_SOURCE_DATE_FILE
# is what depends on the date.

# The date of the first (newest) trailer line " -- name <address>  date" of
# a Debian changelog, as seconds since 1970: date(1) reads the RFC 5322 date.
function(carvex_changelog_epoch out file)
  file(STRINGS ${file} trailers REGEX "^ -- .*  ")
  list(GET trailers 0 trailer)
  string(REGEX REPLACE "^.*  " "" date "${trailer}")
  execute_process(COMMAND date -u -d "${date}" +%s
                  OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT seconds MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${file}: no date in its first trailer line '${trailer}'")
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(CARVEX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(carvex_date_origin "SOURCE_DATE_EPOCH")
else()
  set(carvex_date_origin)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only this folder's own repository counts, not one that it lies in
    # (git names the path from that one's top to here).
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-prefix
                    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND prefix STREQUAL "")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE CARVEX_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed AND CARVEX_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        set(carvex_date_origin "the last commit")
      endif()
    endif()
  endif()
  if(NOT carvex_date_origin)
    carvex_changelog_epoch(CARVEX_SOURCE_DATE_EPOCH ${PROJECT_SOURCE_DIR}/doc/changelog.in)
    set(carvex_date_origin "doc/changelog.in, as git gives no date of a commit here")
  endif()
endif()
if(NOT CARVEX_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${CARVEX_SOURCE_DATE_EPOCH}', not a count of seconds")
endif()

set(ENV{SOURCE_DATE_EPOCH} ${CARVEX_SOURCE_DATE_EPOCH})
string(TIMESTAMP CARVEX_SOURCE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP carvex_date_shown "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "Date of the artifacts: ${carvex_date_shown} "
               "(SOURCE_DATE_EPOCH=${CARVEX_SOURCE_DATE_EPOCH}, from ${carvex_date_origin})")

# A command line prefix that runs a tool of the build with the date in its
# environment (ld writes it into the header of carvex.exe, cmake -E tar
# dates the entries of the zips with it).
set(carvex_source_date_command ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CARVEX_SOURCE_DATE_EPOCH})

# The date in a file of the build folder, which changes only with the date:
# what carries it depends on this file, so that a new date remakes them.
# cpack reads it before it packs the .deb (packaging.cmake), and dates its
# entries so; so does dpkg-deb, which packs it again (deb-installed-size.cmake).
set(CARVEX_SOURCE_DATE_FILE ${PROJECT_BINARY_DIR}/source-date.cmake)
file(CONFIGURE OUTPUT ${CARVEX_SOURCE_DATE_FILE}
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} @CARVEX_SOURCE_DATE_EPOCH@)\n" @ONLY)
