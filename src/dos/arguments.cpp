// The argument vector of a .COM, cut from the command tail in its program
// segment prefix: a count byte at offset 0x80, then at most 126 characters
// ending in a carriage return. Arguments are separated by blanks and tabs;
// DOS has no quoting.
#include <stdint.h>

namespace {

// The count byte says at most 126 (the closing CR not counted); a larger one
// is cut to that. The zero after the copy is left by the start-up's clearing
// of .bss.
constexpr unsigned tail_room = 126;

// The tail is copied out first: the same bytes are the default disk
// transfer area and may be overwritten by the first directory search.
unsigned char tail[tail_room + 1];
char program_name[] = "";

}  // namespace

extern "C" {

// At most 63 arguments fit in 126 characters, each with its separator.
char* carvex_dos_argv[1 + 63 + 1];

int carvex_dos_arguments()
{
    // The prefix lies at offset 0 of our own segment; the empty asm keeps
    // the compiler from reasoning about the constant address.
    uintptr_t address = 0x80;
    asm("" : "+r"(address));
    const unsigned char* psp_tail = reinterpret_cast<const unsigned char*>(address);

    unsigned count = psp_tail[0];
    if (count > tail_room)
        count = tail_room;

    // Blanks, tabs and the closing carriage return (all at most ' ') end an
    // argument and become zeros; DOS has no quoting. An argument begins at
    // every other character that follows a zero.
    int argc = 0;
    carvex_dos_argv[argc++] = program_name;
    unsigned char previous = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char c = psp_tail[1 + i];
        if (c <= ' ')
            c = 0;
        else if (previous == 0)
            carvex_dos_argv[argc++] = reinterpret_cast<char*>(tail + i);
        tail[i] = previous = c;
    }
    carvex_dos_argv[argc] = nullptr;
    return argc;
}

}  // extern "C"
