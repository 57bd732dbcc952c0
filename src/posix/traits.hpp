// What the core needs to know of Linux and other POSIX systems: the build
// puts this folder on the include path, and platform.hpp takes it from there.
#ifndef CARVEX_TRAITS_HPP
#define CARVEX_TRAITS_HPP

#include <limits.h>
#include <sys/types.h>

namespace platform {

// A path of up to PATH_MAX bytes, its terminating zero included.
constexpr size_t name_field = PATH_MAX;

// A file is its inode and its device.
constexpr size_t identity_bytes = sizeof(ino_t) + sizeof(dev_t);

// Linux moves bytes between files in the kernel (transfer_linux.cpp); a
// build of POSIX calls alone moves every byte through the split loop's block.
#if defined(__linux__) && !defined(CARVEX_PORTABLE_POSIX)
constexpr bool transfers = true;
#else
constexpr bool transfers = false;
#endif

// Other programs run beside this one, and a file can have many names.
constexpr bool shared_files = true;

// A file descriptor.
using File = int;
constexpr File no_file = -1;

// Offsets past 2 GiB on a 32-bit system too (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

}  // namespace platform

#endif
