# The target `package` of a build that packs its distribution itself rather
# than with CPack (the DOS and the Windows builds): it makes the files given.
# A build folder of an earlier version, which packed with CPack, still holds
# CPack's files, and cmake reserves the name `package` while they are there.
function(carvex_package_target)
  file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
  add_custom_target(package DEPENDS ${ARGN})
endfunction()
