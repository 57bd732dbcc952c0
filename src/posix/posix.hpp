// What the files of the POSIX platform share among themselves; the core
// never includes this.
#ifndef CARVEX_POSIX_HPP
#define CARVEX_POSIX_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace posix {

// ---- files.cpp ----

// Writes every byte, going on after a short write: `count`; fewer, or
// write_failed when it took none, when the file takes no more; interrupted
// when a break request came while the file would take no more (a slow piece
// that is full; an error stream that blocks).
int32_t write_all(int file, const char* bytes, size_t count);

// The input is a pipe, a FIFO, a terminal or a socket: a read may wait.
bool input_may_block();

// `file` is not a regular file: a write or a transfer may wait.
bool may_block(int file);

// Counts bytes taken from the input by a transfer.
void input_taken(int32_t count);

// The bytes taken from the input so far: where its next byte lies.
int64_t taken_from_input();

// Where the input's own offset stands: where the bytes taken end, unless a
// transfer told otherwise (input_seeked); a read puts it back there first.
int64_t input_position_now();
void input_seeked(int64_t position);

// True when the input, a regular file, no longer holds the last byte taken
// from it: it was cut short while the run went on.
bool input_shrank(int input);

// ---- streams.cpp ----

// Moves a file that the system has just given the number of a closed
// standard stream (0, 1 or 2) above them: its descriptor now, or -1.
int off_standard_streams(int file);

// ---- listing.cpp ----

// False when the folder `from` held no entry named `leaf` (whatever the
// case) when it was first asked about: a name of the run's pieces only, read
// before the first piece is made.
bool may_hold(int from, const char* leaf);

// ---- breaks.cpp ----

// A write to a pipe without a reader fails rather than ending the program by
// a signal.
void ignore_broken_pipes();

// From here on a break signal is recorded for poll_break, not acted on.
void record_break_signals();

// Waits until `file` is ready for reading or for writing: 0, interrupted (a
// break request, recorded before or during the wait), or read_failed.
int32_t wait_for(int file, bool writing);

// ---- transfer_linux.cpp (where the system transfers) ----

// The file of `status` is the pipe through which the run's transfers go: a
// name that leads to it (/proc/self/fd) is no place for a piece, whose bytes
// would come out again in the next piece.
bool is_transfer_pipe(const struct stat& status);

}  // namespace posix

#endif
