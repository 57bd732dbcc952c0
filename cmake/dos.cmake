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
    -m16 -march=i386 -Oz -ffreestanding -fno-exceptions -fno-rtti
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

# Memory: the program keeps one block of CARVEX_DOS_MEMORY bytes (its
# prefix, the image, .bss and the stack) and gives the rest back to DOS. The
# figure is fixed, not computed from the image, so that the manual can state
# it (CARVEX.TXT is written with it) and it stays the same as the code
# changes; the link fails when the image and .bss leave less than
# CARVEX_DOS_STACK_SIZE bytes of it for the stack. The deepest path is the
# split loop (its 16384-byte block and two name fields live on the stack)
# calling the message formatter; the .su files beside the objects give each
# function's frame. The block leaves that stack even to an image of 4095
# bytes, the most the link allows.
set(CARVEX_DOS_MEMORY 23040)
set(CARVEX_DOS_STACK_SIZE 17920)
math(EXPR CARVEX_DOS_PARAGRAPHS "${CARVEX_DOS_MEMORY} / 16")

# The compiled sources of one program, with the memory functions of src/dos/:
# an object library `target` that carvex_dos_program links.
function(carvex_dos_objects target)
  add_library(${target} OBJECT ${ARGN} ${CARVEX_DOS_DIR}/memory.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CARVEX_DOS_DIR})
  target_compile_options(${target} PRIVATE ${CARVEX_DOS_CXX_FLAGS} ${CARVEX_WARNINGS})
endfunction()

# Links the .COM `output` (a file name in the current binary directory) from
# the start-up and the object library OBJECTS, keeping MEMORY bytes with at
# least STACK of them for the stack. PRETEND_CPU (86 or 286) assembles the
# start-up as the test variant that reads the flags of that processor.
# EXCLUDE_FROM_ALL leaves it out of the default build.
function(carvex_dos_program target output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "EXCLUDE_FROM_ALL" "OBJECTS;MEMORY;STACK;PRETEND_CPU" "")
  set(startup ${target}_startup)
  add_library(${startup} OBJECT ${CARVEX_DOS_DIR}/start.S)
  target_compile_options(${startup} PRIVATE -m16)
  if(arg_PRETEND_CPU)
    target_compile_definitions(${startup} PRIVATE CARVEX_PRETEND_CPU=${arg_PRETEND_CPU})
  endif()

  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${target}.elf)
  set(com ${CMAKE_CURRENT_BINARY_DIR}/${output})
  # The link script asserts the limits: no static constructors, an image
  # under 4096 bytes, and the stack's share of the memory block.
  add_custom_command(
      OUTPUT ${com}
      COMMAND ${CARVEX_DOS_LD} -m elf_i386 -nostdlib --gc-sections --no-warn-rwx-segments
              -T ${CARVEX_DOS_DIR}/com.ld
              --defsym=__memory_size=${arg_MEMORY} --defsym=__stack_size=${arg_STACK}
              -Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map
              -o ${elf} $<TARGET_OBJECTS:${startup}> $<TARGET_OBJECTS:${arg_OBJECTS}>
      COMMAND ${CARVEX_DOS_OBJCOPY} -O binary ${elf} ${com}
      DEPENDS $<TARGET_OBJECTS:${startup}> $<TARGET_OBJECTS:${arg_OBJECTS}> ${CARVEX_DOS_DIR}/com.ld
      COMMAND_EXPAND_LISTS
      VERBATIM
      COMMENT "Linking ${output}")
  if(arg_EXCLUDE_FROM_ALL)
    add_custom_target(${target} DEPENDS ${com})
  else()
    add_custom_target(${target} ALL DEPENDS ${com})
  endif()
  add_dependencies(${target} ${startup} ${arg_OBJECTS})
endfunction()

set(carvex_dos_core)
foreach(source IN LISTS CARVEX_CORE_SOURCES)
  list(APPEND carvex_dos_core ${PROJECT_SOURCE_DIR}/${source})
endforeach()

carvex_dos_objects(carvex_com_objects
    ${carvex_dos_core}
    ${PROJECT_SOURCE_DIR}/src/main.cpp
    ${PROJECT_SOURCE_DIR}/src/dos/platform.cpp)
carvex_dos_program(carvex_com CARVEX.COM OBJECTS carvex_com_objects
    MEMORY ${CARVEX_DOS_MEMORY} STACK ${CARVEX_DOS_STACK_SIZE})
set(CARVEX_COM ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.COM)
set(CARVEX_COM_ELF ${CMAKE_CURRENT_BINARY_DIR}/carvex_com.elf)

# The manual for DOS: the DOS page of the one manual source, with the
# version of project() and the memory figure, as text with DOS line ends.
include(${PROJECT_SOURCE_DIR}/cmake/manual.cmake)
carvex_manual(dos ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.TXT)
set(CARVEX_TXT ${CMAKE_CURRENT_BINARY_DIR}/CARVEX.TXT)

# What the DOS tests run besides CARVEX.COM: the same program with a start-up
# that reads the flags of an 8086 or of a 286 (the refusal of a processor
# that DOSBox cannot offer), and a launcher .COM of our own that runs each
# case. In the dos build they are made only on demand (target
# carvex_dos_test_programs), for .ci/check-dos.
if(CARVEX_TARGET STREQUAL "dos")
  set(on_demand EXCLUDE_FROM_ALL)
else()
  set(on_demand)
endif()
carvex_dos_program(carvex_com_as_8086 CARV86.COM OBJECTS carvex_com_objects
    MEMORY ${CARVEX_DOS_MEMORY} STACK ${CARVEX_DOS_STACK_SIZE} PRETEND_CPU 86 ${on_demand})
carvex_dos_program(carvex_com_as_286 CARV286.COM OBJECTS carvex_com_objects
    MEMORY ${CARVEX_DOS_MEMORY} STACK ${CARVEX_DOS_STACK_SIZE} PRETEND_CPU 286 ${on_demand})
carvex_dos_objects(carvex_dos_launcher_objects ${PROJECT_SOURCE_DIR}/tests/dos/launch.cpp)
carvex_dos_program(carvex_dos_launcher LAUNCH.COM OBJECTS carvex_dos_launcher_objects
    MEMORY 8192 STACK 2048 ${on_demand})
add_custom_target(carvex_dos_test_programs)
add_dependencies(carvex_dos_test_programs carvex_com_as_8086 carvex_com_as_286 carvex_dos_launcher)
set(CARVEX_DOS_LAUNCHER ${CMAKE_CURRENT_BINARY_DIR}/LAUNCH.COM)

if(CARVEX_TARGET STREQUAL "dos")
  return()
endif()

# The tests: a runner that prepares the cases, runs one DOSBox session and
# checks the results from the host, and checks of the image itself.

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
              --variants ${CMAKE_CURRENT_BINARY_DIR}
              --paragraphs ${CARVEX_DOS_PARAGRAPHS}
              --work ${CMAKE_CURRENT_BINARY_DIR}/dos_tests/${group}
              --group ${group})
  # 77: a row cannot be arranged on this machine (the reason is printed).
  set_tests_properties(dos_${group} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "dos;e2e")
endforeach()

# The image itself, without DOSBox: the start-up's first instructions are
# 8086 code that refuses an 8086 and a 286 (on models of their flags), and
# every text of the program is in its manual.
set(carvex_dos_check ${PROJECT_SOURCE_DIR}/tests/dos/check_com.py)
add_test(NAME dos_startup
    COMMAND Python3::Interpreter ${carvex_dos_check} startup
            --elf ${CARVEX_COM_ELF} --com ${CARVEX_COM})
add_test(NAME dos_manual
    COMMAND Python3::Interpreter ${carvex_dos_check} manual
            --elf ${CARVEX_COM_ELF} --com ${CARVEX_COM} --manual ${CARVEX_TXT})
set_tests_properties(dos_startup dos_manual PROPERTIES LABELS "dos;unit")
