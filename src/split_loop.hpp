// The split loop: copies the open input, block by block, into pieces of at
// most maxlen bytes each, and ends the process.
#ifndef CARVEX_SPLIT_LOOP_HPP
#define CARVEX_SPLIT_LOOP_HPP

#include <stdint.h>

#include "platform.hpp"

// The size of one read of the input.
constexpr uint16_t block_size = 16384;

// Splits `input`, opened from `filename`, into pieces of at most `maxlen`
// (positive) bytes. Ends with status 0 when the input is exhausted and with
// status 1, after one message, when a piece cannot be made or written.
[[noreturn]] void split(platform::File input, const char* filename, int32_t maxlen);

#endif
