# CARVEX.COM: the same core as the host program, built with g++ -m16 as a
# freestanding tiny-model .COM for a 386 or later, linked by ld with our own
# start-up and link script (src/dos/) and turned into a flat image.
#
# Included by the top-level CMakeLists.txt for the dos preset, and by the host
# test build, where it also builds the launcher and registers the tests that
# run CARVEX.COM under DOSBox.
#
# Everything here is set on the DOS targets themselves: the host targets
# (sanitizers included) never see these options, and these targets never see
# theirs.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "CARVEX.COM is built with g++ (-m16, freestanding); this build uses "
                      "${CMAKE_CXX_COMPILER_ID}. Configure with CXX=g++, or with "
                      "-DCARVEX_DOS_TESTS=OFF for a host build without the DOS tests.")
endif()

# The start-up is assembled by the same compiler driver.
enable_language(ASM)

find_program(CARVEX_DOS_LD NAMES ld REQUIRED)
find_program(CARVEX_DOS_OBJCOPY NAMES objcopy REQUIRED)

set(CARVEX_DOS_DIR ${PROJECT_SOURCE_DIR}/src/dos)

set(CARVEX_DOS_CXX_FLAGS
    -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-pic -fno-pie
    -fno-stack-protector -fcf-protection=none -mno-sse -mno-mmx -mno-80387
    -mpreferred-stack-boundary=2 -fno-threadsafe-statics -fomit-frame-pointer
    # Arguments in EAX, EDX, ECX: a tenth smaller than passing them all on
    # the stack. The start-up calls main this way too.
    -mregparm=3
    -ffunction-sections -fdata-sections
    # A byte loop in memcpy must not become a call to memcpy.
    -fno-tree-loop-distribute-patterns
    -fstack-usage)

# Bytes of stack above .bss. The deepest path is the split loop (its 16384-
# byte block and two name fields live on the stack) calling the message
# formatter; the .su files beside the objects give each function's frame.
set(CARVEX_DOS_STACK_SIZE 17920)

# Builds the .COM `output` (a file name in the current binary directory) from
# `sources` plus the start-up, argument and memory code of src/dos/.
function(carvex_dos_program target output stack_size)
  set(objects ${target}_objects)
  add_library(${objects} OBJECT
      ${ARGN}
      ${CARVEX_DOS_DIR}/start.S
      ${CARVEX_DOS_DIR}/arguments.cpp
      ${CARVEX_DOS_DIR}/memory.cpp)
  target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${objects} PRIVATE CARVEX_NAME_FIELD=40)
  target_compile_options(${objects} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${CARVEX_DOS_CXX_FLAGS}>
      $<$<COMPILE_LANGUAGE:CXX>:${CARVEX_WARNINGS}>
      $<$<COMPILE_LANGUAGE:ASM>:-m16>)

  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${target}.elf)
  set(com ${CMAKE_CURRENT_BINARY_DIR}/${output})
  # The link script asserts the limits: no static constructors, an image
  # under 4096 bytes, and image, .bss and stack inside the 64 KiB segment.
  add_custom_command(
      OUTPUT ${com}
      COMMAND ${CARVEX_DOS_LD} -m elf_i386 -nostdlib --gc-sections --no-warn-rwx-segments
              -T ${CARVEX_DOS_DIR}/com.ld --defsym=__stack_size=${stack_size}
              -Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map
              -o ${elf} $<TARGET_OBJECTS:${objects}>
      COMMAND ${CARVEX_DOS_OBJCOPY} -O binary ${elf} ${com}
      DEPENDS $<TARGET_OBJECTS:${objects}> ${CARVEX_DOS_DIR}/com.ld
      COMMAND_EXPAND_LISTS
      VERBATIM
      COMMENT "Linking ${output}")
  add_custom_target(${target} ALL DEPENDS ${com})
  add_dependencies(${target} ${objects})
endfunction()

set(carvex_dos_core)
foreach(source IN LISTS CARVEX_CORE_SOURCES)
  list(APPEND carvex_dos_core ${PROJECT_SOURCE_DIR}/${source})
endforeach()

carvex_dos_program(carvex_com CARVEX.COM ${CARVEX_DOS_STACK_SIZE}
    ${carvex_dos_core}
    ${PROJECT_SOURCE_DIR}/src/main.cpp
    ${PROJECT_SOURCE_DIR}/src/platform_dos.cpp)
set(CARVEX_COM ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.COM)

if(CARVEX_TARGET STREQUAL "dos")
  return()
endif()

# The tests: a launcher .COM of our own that DOSBox runs for each case, and a
# runner that prepares the cases, runs one DOSBox session and checks the
# results from the host.
carvex_dos_program(carvex_dos_launcher LAUNCH.COM 2048
    ${PROJECT_SOURCE_DIR}/tests/dos/launch.cpp)
set(CARVEX_DOS_LAUNCHER ${CMAKE_CURRENT_BINARY_DIR}/LAUNCH.COM)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# A missing DOSBox must fail the tests, not skip them: the runner reports it.
find_program(CARVEX_DOSBOX NAMES dosbox)
if(NOT CARVEX_DOSBOX)
  set(CARVEX_DOSBOX dosbox)
endif()

set(carvex_dos_runner ${PROJECT_SOURCE_DIR}/tests/dos/run_dos_cases.py)
foreach(group IN ITEMS main readonly)
  add_test(NAME dos_${group}
      COMMAND Python3::Interpreter ${carvex_dos_runner}
              --dosbox ${CARVEX_DOSBOX}
              --program ${CARVEX_COM}
              --launcher ${CARVEX_DOS_LAUNCHER}
              --work ${CMAKE_CURRENT_BINARY_DIR}/dos_tests/${group}
              --group ${group})
  # 77: the group cannot run on this machine (the reason is printed).
  set_tests_properties(dos_${group} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
