// The command line: carvex filename [maxlen].
#ifndef CARVEX_COMMAND_LINE_HPP
#define CARVEX_COMMAND_LINE_HPP

#include <stdint.h>

// The largest size of a piece when the command line gives none.
constexpr int32_t default_maxlen = 1455360;

// Reads a length the way the command line does: leading white space, one
// optional sign, then decimal digits up to the first other character,
// accumulated in 32 bits (a longer number keeps its low 32 bits) and read as
// a signed number. Text without a digit there reads as 0.
int32_t read_length(const char* text);

// Writes the three lines of the usage text, the first showing `maxlen`.
void write_usage(int32_t maxlen);

// Runs the program on its argument vector and ends the process.
[[noreturn]] void run_command_line(int argc, char** argv);

#endif
