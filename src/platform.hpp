// The only door to the operating system.
//
// The core (command line, split loop, piece names) calls these functions and
// nothing else of the system. Each system implements all of them, in a folder
// of its own: src/posix/ on Linux and other POSIX systems, src/windows/ on
// Windows, src/dos/ on MS-DOS, and a scripted stand-in in the unit tests. The
// build links the one it wants. The platform tells what a file is and moves
// bytes; what a clash is, when a piece is made and which message a failure
// gets is decided in the core, once for every system.
#ifndef CARVEX_PLATFORM_HPP
#define CARVEX_PLATFORM_HPP

#include <stddef.h>
#include <stdint.h>

// What this system is: each system's facts are in a header of its own,
// traits.hpp in its folder, which the build puts on the include path, and
// are checked there, or in the platform's files, against the system's types:
//
//   name_field      bytes of one name field, its terminating zero included:
//                   the longest path that this system takes;
//   identity_bytes  bytes of an Identity (see below);
//   transfers       whether the system can move bytes from the input into a
//                   piece by itself (see transfer). Where it cannot, the
//                   split loop never calls transfer or byte_ready (which
//                   such a platform need not define) and moves every byte
//                   through its block;
//   shared_files    whether other programs can reach the files of a run
//                   while it goes on, and a file can have more than one
//                   name: then a piece name can lead to an earlier piece,
//                   the input can change under the run, and a piece can stop
//                   taking bytes. Where neither can happen (one program at a
//                   time and no links), the split loop leaves out what
//                   guards against them;
//   File, no_file   an open file as the system knows it, and none.
#include "traits.hpp"

namespace platform {

static_assert(name_field >= 13, "an 8.3 name and its terminating zero");
static_assert(identity_bytes > 0, "an identity has bytes");

// ---- Files ----

// What tells one file from another, whatever name leads to it: two
// identities that are both known and hold the same bytes are the same file.
// The bytes that differ most often between files come first.
struct Identity {
    bool known;
    unsigned char bytes[identity_bytes];
};

inline bool same(const Identity& a, const Identity& b)
{
    if (!a.known || !b.known)
        return false;
    for (size_t k = 0; k < sizeof a.bytes; ++k) {
        if (a.bytes[k] != b.bytes[k])
            return false;
    }
    return true;
}

// Opens an existing file for binary reading: the input, of which a run has
// one. From here on a break request (see poll_break) is held for the split
// loop rather than acted on at once.
File open_input(const char* name);

// Tells the identity of the file that `name` leads to now, not known when it
// leads to none. When `file` is open, it is that file, opened under that
// name, and it is the one told where the system can (a name can be moved
// under a run).
void identify(File file, const char* name, Identity& identity);

// The size in bytes of a file whose size is known before it is read (a
// regular file whose last byte is there, a disk), or unknown_size (a pipe, a
// terminal, a file of the kernel's that gives a size it does not hold).
constexpr int64_t unknown_size = -1;
int64_t size_of(File file);

// Opens `name` for binary writing, never emptying it. `made_new` tells
// whether this call made the file, which only a create that fails when
// anything is there counts: of `name` itself, or of the name at the end of a
// chain of links to nothing that `name` begins. Any other file, whatever
// happened to its names since a look at them, is one that was there: the
// split loop compares it with the input and the earlier pieces before it
// touches a byte. `identity` is the opened file's, told from the open file
// where the system can (see identify); where files are not shared, a file
// made new needs none, and is not told. A name that the system refuses, or
// that leads to a file that cannot be written, gives no_file, and the
// identity of what the name leads to, if anything (a read-only input).
File create_piece(const char* name, bool& made_new, Identity& identity);

// Empties a piece that was there before the run, once the split loop knows
// it is no file of the run's own. A file without an end to move (a pipe, a
// device) is left as it is. False when the system refuses.
bool empty_piece(File piece);

// Removes the piece `name`, closed, that this run made (create_piece said
// so, and told `made`) and that the split loop counted no byte into: the
// file at the end of its links that the create made, when it holds none
// indeed (a write cut short by a break request leaves bytes that the count
// does not tell), and is that file still, where the system can tell; never
// another.
void remove_piece(const char* name, const Identity& made);

// What a read, a write or a transfer gives besides a count of bytes.
constexpr int32_t read_failed = -1;       // the input reported an error
constexpr int32_t interrupted = -2;       // a break request came while waiting
constexpr int32_t write_failed = -3;      // the piece took no byte
constexpr int32_t transfer_refused = -4;  // see transfer
constexpr int32_t input_changed = -5;     // the input was cut under the run

// Reads up to `count` bytes: the number read, 0 at the end of the file,
// read_failed, input_changed (at what looks like its end, the input no
// longer holds the last byte taken from it: a size smaller than the bytes
// taken is not enough), or interrupted when a break request
// stopped the wait for a slow input before any byte came.
int32_t read(File file, char* block, uint16_t count);

// Writes `count` bytes (never 0): `count` once every byte was taken, fewer
// when the file took no more (a full disk), write_failed when it took none,
// or interrupted when a break request came while a slow piece (a pipe) would
// take no more; the bytes it took then stay in it.
int32_t write(File file, const char* bytes, uint16_t count);

// True when the input surely holds a byte at the place where the next read
// or transfer begins, found without taking it; false when it holds none, or
// when the system cannot tell without reading (the split loop then reads).
bool byte_ready(File input);

// Moves up to `most` bytes (at least 1) from the input straight into a piece
// inside the system, where that is faster than reading and writing through
// the block. Returns the number of bytes moved (as few as the system likes,
// so that a break request is never kept waiting long; fewer than asked, when
// the piece took no more), 0 at the end of the input, read_failed,
// interrupted, write_failed (no byte was moved), input_changed when the input
// no longer holds the last byte already taken from it (the piece is then cut
// back to what it held), or transfer_refused when the system cannot move
// bytes this way between these files, or cannot tell the end of the input
// from a file whose size it does not know: the split loop then reads and
// writes for the rest of this piece, and asks again for the next.
int32_t transfer(File input, File piece, int32_t most);

// Closes one file: true when every byte written to it reached the file.
bool close(File file);

// ---- The process ----

// Writes text to the error stream, "\n" as this system's line end.
void write_error(const char* text, size_t length);

// Polls for a break request between blocks (on DOS the console poll, where
// DOS acts on Ctrl-C). Returns 0, or a request that the system has recorded
// since the last poll and that ends the run.
int poll_break();

// Ends the process with an exit status.
[[noreturn]] void end_process(int status);

// Ends the process as the break request from poll_break asks, once the split
// loop has made safe what it was writing.
[[noreturn]] void end_by_break(int request);

}  // namespace platform

#endif
