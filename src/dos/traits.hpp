// What the core needs to know of MS-DOS: the build puts this folder on the
// include path, and platform.hpp takes it from there.
#ifndef CARVEX_TRAITS_HPP
#define CARVEX_TRAITS_HPP

namespace platform {

// A name of up to 39 bytes: a drive, a folder or two and an 8.3 name. The
// split loop keeps two fields of these on the stack beside its block.
constexpr size_t name_field = 40;

// A file is its canonical name (60h), which takes a buffer of 128 bytes.
constexpr size_t identity_bytes = 128;

// DOS moves bytes only through the split loop's block.
constexpr bool transfers = false;

// One program at a time, and no links: no name can lead to an earlier
// piece, and nobody changes a file under the run.
constexpr bool shared_files = false;

// A DOS file handle (0 to 65535).
using File = int;
constexpr File no_file = -1;

}  // namespace platform

#endif
