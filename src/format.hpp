// The one formatter of the program: messages, the usage text and piece names.
//
// It knows three placeholders: %s (a text), %c (one character) and %ld (a
// signed number in decimal). It never allocates and never writes past the
// field it is given.
#ifndef CARVEX_FORMAT_HPP
#define CARVEX_FORMAT_HPP

#include <stddef.h>

// Formats into `field` of `size` bytes (at least 1), always ending the text
// with a zero. Returns the length of the whole text; when that is `size` or
// more, the field holds only its first size - 1 characters.
size_t format(char* field, size_t size, const char* pattern, ...)
    __attribute__((format(printf, 3, 4)));

// Formats a message onto the error stream. There is no bound on its length:
// a long text goes out in several writes.
void report(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

#endif
