# Makes CARVEX.ZIP (see dos-package.cmake), run with cmake -P and the
# variables SOURCE_DIR, BINARY_DIR, VERSION, PROGRAM, MANUAL and OUTPUT.
# cmake's own archiver (cmake -E tar) writes it, with deflate, every entry
# dated SOURCE_DATE_EPOCH of the environment (set by dos-package.cmake).

set(stage ${BINARY_DIR}/package)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/APPINFO ${stage}/BIN ${stage}/DOC/CARVEX ${stage}/SOURCE/CARVEX)
file(COPY_FILE ${BINARY_DIR}/CARVEX.LSM ${stage}/APPINFO/CARVEX.LSM)
file(COPY_FILE ${PROGRAM} ${stage}/BIN/CARVEX.COM)
file(COPY_FILE ${MANUAL} ${stage}/DOC/CARVEX/CARVEX.TXT)
file(COPY_FILE ${BINARY_DIR}/LICENSE.TXT ${stage}/DOC/CARVEX/LICENSE.TXT)

# The sources: every file of the source tree but the repository's own, the
# build folders and Python's caches.
set(sources ${BINARY_DIR}/sources)
set(top carvex-${VERSION})
file(REMOVE_RECURSE ${sources})
set(packed)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(file IN LISTS files)
  if(file MATCHES "^(\\.git|build)(/|$)" OR file MATCHES "(^|/)__pycache__/")
    continue()
  endif()
  cmake_path(GET file PARENT_PATH folder)
  file(MAKE_DIRECTORY ${sources}/${top}/${folder})
  file(COPY_FILE ${SOURCE_DIR}/${file} ${sources}/${top}/${file})
  list(APPEND packed ${top}/${file})
endforeach()

# Names in the zips are relative to the folder that the archiver runs in.
function(zip output folder)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${output} --format=zip ${ARGN}
                  WORKING_DIRECTORY ${folder} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not make ${output}")
  endif()
endfunction()

# The zips are given their files one by one, the sources in the sorted order
# of the listing above: given a folder, the archiver would take what it holds
# in the order of the file system, which differs from one machine to the
# next. So they hold no folder entries; unzip makes the folders.
zip(${stage}/SOURCE/CARVEX/SOURCES.ZIP ${sources} ${packed})
# CARVEX.ZIP too: its five files in the order of the layout.
file(REMOVE ${OUTPUT})
zip(${OUTPUT} ${stage} APPINFO/CARVEX.LSM BIN/CARVEX.COM DOC/CARVEX/CARVEX.TXT
    DOC/CARVEX/LICENSE.TXT SOURCE/CARVEX/SOURCES.ZIP)
