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

# Seconds since 1970 of a civil date and time in UTC (the days are counted
# in eras of 400 years, from 1 March of the year 0).
function(carvex_epoch_of out year month day hour minute second)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# The date of the first (newest) trailer line " -- name <address>  date" of
# a Debian changelog, as seconds since 1970.
function(carvex_changelog_epoch out file)
  file(STRINGS ${file} trailers REGEX "^ -- ")
  list(GET trailers 0 trailer)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES
     "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${file}: no date in its first trailer line '${trailer}'")
  endif()
  set(day ${CMAKE_MATCH_1})
  list(FIND months ${CMAKE_MATCH_2} month)
  math(EXPR month "${month} + 1")
  carvex_epoch_of(seconds ${CMAKE_MATCH_3} ${month} ${day}
                  ${CMAKE_MATCH_4} ${CMAKE_MATCH_5} ${CMAKE_MATCH_6})
  # The zone's offset: 18:00 at +0100 is 17:00 UTC.
  math(EXPR offset "${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60")
  if(CMAKE_MATCH_7 STREQUAL "+")
    math(EXPR seconds "${seconds} - ${offset}")
  else()
    math(EXPR seconds "${seconds} + ${offset}")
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
    # Only this folder's own repository counts, not one that it lies in.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" here)
    if(NOT failed AND NOT top STREQUAL "")
      file(REAL_PATH "${top}" top)
    endif()
    if(NOT failed AND top STREQUAL here)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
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
# cpack reads it before it packs the .deb, and dates its entries so; so does
# dpkg-deb, which packs it again (deb-installed-size.cmake).
set(CARVEX_SOURCE_DATE_FILE ${PROJECT_BINARY_DIR}/source-date.cmake)
file(CONFIGURE OUTPUT ${CARVEX_SOURCE_DATE_FILE}
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} @CARVEX_SOURCE_DATE_EPOCH@)\n" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CARVEX_SOURCE_DATE_FILE})
