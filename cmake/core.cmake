# The core is the same text on every system (CARVEX_CORE_SOURCES); each build
# makes it a static library `target` whose name fields hold `name_field`
# bytes and whose file identities `identity_bytes`, with the warnings and any
# further compile options given after.
function(carvex_core_library target name_field identity_bytes)
  list(TRANSFORM CARVEX_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PUBLIC CARVEX_NAME_FIELD=${name_field}
                             CARVEX_IDENTITY_BYTES=${identity_bytes})
  target_compile_options(${target} PRIVATE ${CARVEX_WARNINGS} ${ARGN})
endfunction()
