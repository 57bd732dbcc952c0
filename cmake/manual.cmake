# The manuals, all made from the one source doc/carvex.mdoc:
#
#   carvex_manual(linux  OUT)  OUT is the manual page carvex.1
#   carvex_manual(dos    OUT)  OUT is CARVEX.TXT, plain ASCII text with CR LF
#   carvex_manual(windows OUT) OUT is carvex.txt, the same for Windows
#
# A system's page is the source with its @VAR@ filled in: the system, which
# the page's own roff conditionals test to keep that system's stretches, the
# program's name (CARVEX on DOS), the version and, for DOS, the memory
# figures. The text manuals are that page
# rendered by mandoc -T ascii 78 columns wide, without the overstrike of
# bold and underline, so that TYPE, EDIT and Notepad show them as they are;
# beside each lies the page it was rendered from (OUT.mdoc), which the doc
# checks read. Runs at configure time; a change of the source configures
# again.

set(CARVEX_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/doc/carvex.mdoc)

function(carvex_manual system output)
  set(CARVEX_MANUAL_SYSTEM ${system})
  set(CARVEX_MANUAL_NAME carvex)
  if(system STREQUAL "dos")
    set(CARVEX_MANUAL_NAME CARVEX)
  endif()
  if(system STREQUAL "linux")
    configure_file(${CARVEX_MANUAL_SOURCE} ${output} @ONLY)
    return()
  endif()

  find_program(CARVEX_MANDOC mandoc)
  if(NOT CARVEX_MANDOC)
    message(FATAL_ERROR "The text manual is rendered by mandoc: apt-get install mandoc")
  endif()
  configure_file(${CARVEX_MANUAL_SOURCE} ${output}.mdoc @ONLY)
  execute_process(COMMAND ${CARVEX_MANDOC} -T ascii -O width=78 ${output}.mdoc
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "mandoc could not render ${output}.mdoc")
  endif()
  # Bold is a character struck twice and underline an underscore struck
  # under it: keep the character alone.
  string(ASCII 8 backspace)
  string(REGEX REPLACE ".${backspace}" "" text "${text}")
  # mandoc's header and footer lines give way to a title of our own.
  string(REGEX REPLACE "^[^\n]*\n\n" "" text "${text}")
  string(REGEX REPLACE "\n\n[^\n]*\n$" "\n" text "${text}")
  if(system STREQUAL "dos")
    set(title "CARVEX ${PROJECT_VERSION} for MS-DOS: cut a file into pieces of at most a given size")
  else()
    set(title "carvex ${PROJECT_VERSION} for Windows: cut a file into pieces of at most a given size")
  endif()
  string(REPLACE "\n" "\r\n" text "${title}\n\n${text}")
  file(WRITE ${output} "${text}")
endfunction()
