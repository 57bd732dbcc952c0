// The names of the pieces: a base name cut from the input's name, and a
// two-letter suffix that counts aa, ab, ..., az, ba, ..., zz.
#ifndef CARVEX_PIECE_NAMES_HPP
#define CARVEX_PIECE_NAMES_HPP

#include <stddef.h>
#include <stdint.h>

// Two letters a to z give this many names, for piece numbers 0 to 675.
constexpr int16_t piece_name_count = 26 * 26;

// Length of the base name of `filename`: everything before its first ".",
// wherever that stands (a directory or drive part included), or the whole
// text when it has none.
size_t base_name_length(const char* filename);

// True when `filename` and every piece name formed from it fit fields of
// `field_size` bytes.
bool names_fit(const char* filename, size_t field_size);

// Copies the base name of `filename` into `field`, which must be large
// enough (see names_fit).
void form_base_name(const char* filename, char* field, size_t field_size);

// Forms "BASE.xy" for piece `number` (0 to 675) into `field`, which must be
// large enough (see names_fit).
void form_piece_name(const char* base, int16_t number, char* field, size_t field_size);

#endif
