# The manuals, all made from the one source doc/carvex.mdoc:
#
#   carvex_manual(linux  OUT)  OUT is the manual page carvex.1
#   carvex_manual(dos    OUT)  OUT is CARVEX.TXT, plain ASCII text with CR LF
#   carvex_manual(windows OUT) OUT is carvex.txt, the same for Windows
#
# Each keeps the lines common to all systems and those of its own system's
# stretches (".\" only SYSTEM ..." up to ".\" end"), and fills in the @VAR@
# of the version and, for DOS, the memory figures. The text manuals are that
# page rendered by mandoc -T ascii 78 columns wide, without the overstrike of
# bold and underline, so that TYPE, EDIT and Notepad show them as they are;
# beside each lies the page it was rendered from (OUT.mdoc), which the doc
# checks read. Runs at configure time; a change of the source configures
# again.

set(CARVEX_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/doc/carvex.mdoc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CARVEX_MANUAL_SOURCE})

# The page for one system as mdoc text, in the variable named by `result`.
function(carvex_manual_page system result)
  file(READ ${CARVEX_MANUAL_SOURCE} text)
  # A list of lines: semicolons and brackets would break the list apart
  # or hold it together, so they travel as placeholders.
  string(REPLACE ";" "<carvex-semicolon>" text "${text}")
  string(REPLACE "[" "<carvex-open>" text "${text}")
  string(REPLACE "]" "<carvex-close>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(page "")
  set(inside FALSE)
  set(keep TRUE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.\\\\\" only ([a-z ]+)$")
      if(inside)
        message(FATAL_ERROR "doc/carvex.mdoc: \"${line}\" inside another stretch")
      endif()
      string(REPLACE " " ";" systems "${CMAKE_MATCH_1}")
      foreach(name IN LISTS systems)
        if(NOT name MATCHES "^(linux|dos|windows)$")
          message(FATAL_ERROR "doc/carvex.mdoc: no system \"${name}\" in \"${line}\"")
        endif()
      endforeach()
      list(FIND systems ${system} found)
      set(keep TRUE)
      if(found EQUAL -1)
        set(keep FALSE)
      endif()
      set(inside TRUE)
    elseif(line STREQUAL ".\\\" end")
      if(NOT inside)
        message(FATAL_ERROR "doc/carvex.mdoc: \".\\\" end\" outside a stretch")
      endif()
      set(inside FALSE)
      set(keep TRUE)
    elseif(keep)
      string(APPEND page "${line}\n")
    endif()
  endforeach()
  if(inside)
    message(FATAL_ERROR "doc/carvex.mdoc: a stretch without its \".\\\" end\"")
  endif()
  string(REPLACE "<carvex-semicolon>" ";" page "${page}")
  string(REPLACE "<carvex-open>" "[" page "${page}")
  string(REPLACE "<carvex-close>" "]" page "${page}")
  string(CONFIGURE "${page}" page @ONLY)
  set(${result} "${page}" PARENT_SCOPE)
endfunction()

function(carvex_manual system output)
  carvex_manual_page(${system} page)
  if(system STREQUAL "linux")
    file(WRITE ${output} "${page}")
    return()
  endif()

  find_program(CARVEX_MANDOC mandoc)
  if(NOT CARVEX_MANDOC)
    message(FATAL_ERROR "The text manual is rendered by mandoc: apt-get install mandoc")
  endif()
  file(WRITE ${output}.mdoc "${page}")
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
