// The only door to the operating system.
//
// The core (command line, split loop, piece names) calls these functions and
// nothing else of the system. Each system implements them in one file of its
// own, and the build links the one it wants: platform_posix.cpp on Linux and
// other POSIX systems, platform_dos.cpp on MS-DOS, and a scripted stand-in in
// the unit tests.
#ifndef CARVEX_PLATFORM_HPP
#define CARVEX_PLATFORM_HPP

#include <stddef.h>
#include <stdint.h>

namespace platform {

// An open file as the system knows it; no_file when there is none.
using File = int;
constexpr File no_file = -1;

// Bytes of one name field, its terminating zero included: the longest path
// that this system takes. The build sets it for the system at hand.
constexpr size_t name_field = CARVEX_NAME_FIELD;

// Opens an existing file for binary reading: the input, of which a run has
// one. From here on a break request (see poll_console) is held for the split
// loop rather than acted on at once.
File open_input(const char* name);

// Creates a file for binary writing, emptying it if it exists.
File create_piece(const char* name);

// True when `name` is a file that already exists and is the open input
// itself, under whatever name, link or spelling of case.
bool is_input(const char* name);

// The size in bytes of a file whose size is known before it is read (a
// regular file), or unknown_size (a pipe, a device).
constexpr int64_t unknown_size = -1;
int64_t size_of(File file);

// Reads up to `count` bytes: the number read, 0 at the end of the file,
// read_failed when the system reports an error, read_interrupted when a break
// request stopped the read before any byte came (poll again, then go on).
constexpr int32_t read_failed = -1;
constexpr int32_t read_interrupted = -2;
int32_t read(File file, char* block, uint16_t count);

// Writes `count` bytes (never 0): true only when every byte was taken.
bool write(File file, const char* bytes, uint16_t count);

// Moves up to `most` bytes (at least 1) from the input straight into a piece
// inside the system, where that is faster than reading and writing through
// the block. Returns the number of bytes moved (as few as the system likes,
// so that a break request is never kept waiting long), 0 at the end of the
// input, read_failed, read_interrupted, write_failed (the piece then holds
// exactly the bytes it took), or transfer_refused when the system cannot move
// bytes this way between these files: the caller then reads and writes.
constexpr int32_t write_failed = -3;
constexpr int32_t transfer_refused = -4;
int32_t transfer(File input, File piece, int32_t most);

// Closes one file: true when every byte written to it reached the file.
bool close(File file);

// Writes text to the error stream, "\n" as this system's line end.
void write_error(const char* text, size_t length);

// Polls the console between blocks. Returns 0, or a break request that the
// system has recorded since the last poll and that ends the run.
int poll_console();

// Ends the process with an exit status.
[[noreturn]] void end_process(int status);

// Ends the process as the break request from poll_console asks, once the
// split loop has made safe what it was writing.
[[noreturn]] void end_by_break(int request);

}  // namespace platform

#endif
