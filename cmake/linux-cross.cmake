# Cross-building carvex for Linux on another processor, and running what it
# builds under qemu-user (i386 natively on x86-64): the toolchain of the
# cross presets (aarch64, armhf, i386, s390x, riscv64, ppc64el and the release
# builds), which set CARVEX_CROSS_TRIPLE.
#
#   cmake --workflow --preset aarch64
#
# The compiler is clang with --target: Debian 12's gcc cross compilers cannot
# be installed beside g++-multilib, which the DOS build needs for -m16, while
# clang takes the same headers and libraries from Debian's *-cross packages
# (libc6-dev-ARCH-cross, libstdc++-12-dev-ARCH-cross, libgcc-12-dev-ARCH-cross)
# and links with the triple's binutils, all of which sit beside multilib.
# The target's programs run through qemu-user named before them (the
# emulator below), so that nothing is set up machine-wide (no binfmt).
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARVEX_CROSS_TRIPLE)

# Each triple's processor, as CMake and as qemu-user name it.
set(carvex_cross_processors
    aarch64-linux-gnu aarch64 aarch64
    arm-linux-gnueabihf armv7l arm
    i686-linux-gnu i686 i386
    s390x-linux-gnu s390x s390x
    riscv64-linux-gnu riscv64 riscv64
    powerpc64le-linux-gnu ppc64le ppc64le)
list(FIND carvex_cross_processors "${CARVEX_CROSS_TRIPLE}" carvex_at)
if(carvex_at LESS 0 OR NOT CARVEX_CROSS_TRIPLE MATCHES "-linux-")
  message(FATAL_ERROR "CARVEX_CROSS_TRIPLE is '${CARVEX_CROSS_TRIPLE}', not one of the triples "
                      "of cmake/linux-cross.cmake")
endif()
math(EXPR carvex_at "${carvex_at} + 1")
list(GET carvex_cross_processors ${carvex_at} CMAKE_SYSTEM_PROCESSOR)
math(EXPR carvex_at "${carvex_at} + 1")
list(GET carvex_cross_processors ${carvex_at} carvex_qemu)

set(CMAKE_C_COMPILER clang)  # GoogleTest's project() needs C
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${CARVEX_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${CARVEX_CROSS_TRIPLE})
# The host's binutils read no foreign objects: the strip of the package
# above all.
foreach(tool AR RANLIB STRIP OBJCOPY OBJDUMP READELF NM)
  string(TOLOWER ${tool} name)
  set(CMAKE_${tool} /usr/bin/${CARVEX_CROSS_TRIPLE}-${name})
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${CARVEX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where qemu finds the target's dynamic loader and libraries. An x86-64
# machine runs i386 programs itself, with the 32-bit C and C++ libraries that
# g++-multilib brings (libc6-i386, lib32stdc++6): there the tests see the
# program's own system calls under strace, as on the build machine.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64"
   AND EXISTS /lib/ld-linux.so.2)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${carvex_qemu} -L /usr/${CARVEX_CROSS_TRIPLE})
endif()
