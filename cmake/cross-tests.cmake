# The tests of a cross build (cmake/linux-cross.cmake), which run under the
# toolchain's emulator, if it has one: GoogleTest built from Debian's sources
# for the target stands in for the host's library wherever the tests ask for
# the package GTest; and the end-to-end runners, which start the program
# themselves, put the same emulator before it (CARVEX_EMULATOR, in the
# environment of ctest).

include(FetchContent)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
FetchContent_Declare(GTest SOURCE_DIR /usr/src/googletest OVERRIDE_FIND_PACKAGE)
FetchContent_MakeAvailable(GTest)

list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " carvex_emulator)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/emulator.cmake
     CONTENT "set(ENV{CARVEX_EMULATOR} \"@carvex_emulator@\")\n" @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/emulator.cmake)
