# The core is the same text on every system (CARVEX_CORE_SOURCES); each build
# makes it a static library `target` for the system whose traits.hpp lies in
# the folder `traits` (src/posix, src/windows, tests/unit), with the warnings
# and any further compile options given after.
function(carvex_core_library target traits)
  list(TRANSFORM CARVEX_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${traits})
  target_compile_options(${target} PRIVATE ${CARVEX_WARNINGS} ${ARGN})
endfunction()
