// The only door to the operating system.
//
// The core (command line, split loop, piece names) calls these functions and
// nothing else of the system. Each system implements them in one file of its
// own, and the build links the one it wants: platform_posix.cpp on Linux and
// other POSIX systems, platform_dos.cpp on MS-DOS, platform_windows.cpp on
// Windows, and a scripted stand-in in the unit tests.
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

// The most pieces of one run: piece numbers go from 0 to most_pieces - 1.
constexpr int16_t most_pieces = 26 * 26;

// Opens an existing file for binary reading: the input, of which a run has
// one. From here on a break request (see poll_console) is held for the split
// loop rather than acted on at once.
File open_input(const char* name);

// What a name already is to this run: nothing of it (no file, or a file that
// is neither the input nor a piece), the input itself (under whatever name,
// link or spelling of case), or, as a number from 0, an earlier piece.
constexpr int16_t not_ours = -1;
constexpr int16_t the_input = -2;
constexpr int16_t exists = -3;  // a file that a piece made ahead leaves alone

// Tells what `name`, the name of piece `number`, is now, and remembers the
// file it names as that piece's until the piece is created. Used before the
// first piece, for every piece that a run of known size will make, so that
// what the names decide is refused before anything is written.
int16_t identify(const char* name, int16_t number);

// Creates piece `number` under `name` for binary writing, emptying it if it
// exists, and remembers the file as that piece's. When `name` is already the
// input or an earlier piece, nothing is opened or emptied: the result is
// no_file and `clash` tells which (see identify). Any other failure gives
// no_file with `clash` not_ours.
File create_piece(const char* name, int16_t number, int16_t& clash);

// The same for a piece made ahead of its first byte, where the input's size
// says one is due: a file of that name is emptied only when the input shows
// that byte (else it is left alone, with no_file and `clash` exists, for the
// piece to be made once its byte has been read). Only a system that moves
// bytes needs it.
File create_piece_ahead(const char* name, int16_t number, int16_t& clash);

// Removes the piece that the run made new ahead of its first byte and has
// just closed, if it holds nothing; a file that was there before the run, or
// one that holds a byte, is left as it is. Only a system that moves bytes
// needs it.
void remove_piece(const char* name);

// The size in bytes of a file whose size is known before it is read (a
// regular file, a disk), or unknown_size (a pipe, a terminal).
constexpr int64_t unknown_size = -1;
int64_t size_of(File file);

// What a read, a write or a transfer gives besides a count of bytes.
constexpr int32_t read_failed = -1;       // the input reported an error
constexpr int32_t interrupted = -2;       // a break request came while waiting
constexpr int32_t write_failed = -3;      // the piece took fewer bytes
constexpr int32_t transfer_refused = -4;  // see transfer
constexpr int32_t input_changed = -5;     // the input shrank under the run

// Reads up to `count` bytes: the number read, 0 at the end of the file,
// read_failed, or interrupted when a break request stopped the wait for a
// slow input before any byte came (poll again, then go on).
int32_t read(File file, char* block, uint16_t count);

// Writes `count` bytes (never 0) and tells how many the file took: `count`
// once every byte was; fewer, or write_failed, when it took no more (a full
// disk); interrupted when a break request came while a slow piece (a pipe)
// would take no more. The bytes taken stay in the piece.
int32_t write(File file, const char* bytes, uint16_t count);

// Whether this system can move bytes by itself at all (see transfer): where
// it cannot (the build sets CARVEX_TRANSFERS to 0), the split loop never
// asks, and moves every byte through its block.
#ifndef CARVEX_TRANSFERS
#define CARVEX_TRANSFERS 1
#endif
constexpr bool moves_bytes = CARVEX_TRANSFERS;

// Whether other programs can reach the files of a run while it goes on, and
// a file can have more than one name: then a piece name can lead to an
// earlier piece, the input can change under the run, and a piece can stop
// taking bytes. Where neither can happen (one program at a time and no links:
// the build sets CARVEX_SHARED_FILES to 0), the split loop leaves out what
// guards against them.
#ifndef CARVEX_SHARED_FILES
#define CARVEX_SHARED_FILES 1
#endif
constexpr bool shared_files = CARVEX_SHARED_FILES;

// Moves up to `most` bytes (at least 1) from the input straight into a piece
// inside the system, where that is faster than reading and writing through
// the block. Returns the number of bytes moved (as few as the system likes,
// so that a break request is never kept waiting long), 0 at the end of the
// input, read_failed, interrupted, write_failed (the piece then holds exactly
// the bytes it took), input_changed when the input is now shorter than what
// was already taken from it (the bytes moved may not be the input's), or
// transfer_refused when the system cannot move bytes this way between these
// files: the caller then reads and writes.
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
