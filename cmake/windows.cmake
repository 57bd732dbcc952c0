# carvex.exe, the native Windows console program, cross-built with mingw-w64
# (cmake/windows-toolchain.cmake) and tested under wine.
#
#   tests/windows/wine-session start
#   cmake --preset windows && cmake --build --preset windows && ctest --preset windows
#   cmake --build --preset windows --target package    carvex-VERSION-windows-x86_64.zip
#
# Included by the top-level CMakeLists.txt when the target system is Windows.

if(CARVEX_SANITIZE)
  message(FATAL_ERROR "mingw-w64 has no sanitizers: build the windows preset with CARVEX_SANITIZE off")
endif()

# Windows paths are UTF-16; the core takes them as UTF-8 (src/windows/traits.hpp).
carvex_core_library(carvex_core ${PROJECT_SOURCE_DIR}/src/windows)

# The platform, split by concern; the entry is wmain, which takes the
# arguments as UTF-16.
set(CARVEX_WINDOWS_PLATFORM src/windows/names.cpp src/windows/files.cpp src/windows/breaks.cpp
    src/windows/errors.cpp)
add_executable(carvex src/windows/main.cpp ${CARVEX_WINDOWS_PLATFORM})
target_link_libraries(carvex PRIVATE carvex_core)
target_compile_options(carvex PRIVATE ${CARVEX_WARNINGS})
target_link_options(carvex PRIVATE -municode -static $<$<CONFIG:Release,MinSizeRel>:-s>)
# Its version information, manifest and link time.
include(cmake/windows-resource.cmake)

include(cmake/windows-package.cmake)

if(CARVEX_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
