// What the core needs to know of Windows: the build puts this folder on the
// include path, and platform.hpp takes it from there.
#ifndef CARVEX_TRAITS_HPP
#define CARVEX_TRAITS_HPP

#include <windows.h>

namespace platform {

// A path of up to 4096 bytes of UTF-8 (the platform turns it into as many
// UTF-16 units at most), its terminating zero included.
constexpr size_t name_field = 4096;

// A file is its index on its volume (128 bits, as ReFS has it) and the
// volume's serial number.
constexpr size_t identity_bytes = sizeof(FILE_ID_128) + sizeof(ULONGLONG);

// Windows has no call that copies a range of one file into another: a
// transfer goes through a buffer of the platform's own, larger than the
// split loop's block.
constexpr bool transfers = true;

// Other programs run beside this one, and a file can have many names.
constexpr bool shared_files = true;

// A handle of the kernel's.
using File = HANDLE;
inline const File no_file = INVALID_HANDLE_VALUE;

}  // namespace platform

#endif
