// What the core needs to know of the scripted platform (scripted_platform.cpp)
// and of the fuzz targets that run the core against it: the tests' build puts
// this folder on the include path, and platform.hpp takes it from there.
#ifndef CARVEX_TRAITS_HPP
#define CARVEX_TRAITS_HPP

namespace platform {

// As long a path as Linux takes.
constexpr size_t name_field = 4096;

// A file is a hash of the name of its first link.
constexpr size_t identity_bytes = sizeof(size_t);

// The script says whether a transfer moves bytes or is refused.
constexpr bool transfers = true;

// The script makes links, files that were there before the run and inputs
// that change: everything a system whose files are shared has.
constexpr bool shared_files = true;

// A number of the script's: 0 is the input, k is piece k - 1.
using File = int;
constexpr File no_file = -1;

}  // namespace platform

#endif
