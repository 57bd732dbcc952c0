// Transfers on Linux: the kernel moves the bytes of a regular input into a
// regular piece by itself, in transfers of at most a mebibyte, so that the
// split loop polls again within a few milliseconds at most.
//
// A rest of a piece up to 64 KiB goes in one copy_file_range; a longer one is
// spliced through a pipe of our own of one mebibyte (copy_file_range within
// one file system runs through a kernel pipe of 16 pages, and rounds of a
// mebibyte keep pace with a plain copy of the file where that does not; see
// doc/performance.md). A way that the system refuses between the input and a
// regular piece is not asked again in this run; a piece that is no regular
// file (a FIFO, a device) refuses the transfer for itself alone, and the
// split loop's block moves its bytes. When both ways are refused, and always
// for an input that may block, the block moves the bytes, and its read and
// write tell exactly which side failed. copy_file_range takes regular files
// alone; a splice is asked only into a piece that cannot keep it waiting.
//
// A regular input that takes less room than its size may hold holes: ranges
// never written, that read as zeros and take no room (a disk image). For such
// an input the system is asked (SEEK_DATA, SEEK_HOLE) what lies where the
// next transfer begins, data or a hole, and how far it goes; that extent is
// kept, so that it is asked once an extent. Data moves as above, never past
// its extent, from an offset given with the call: the input's own offset
// stands wherever the last question left it, and the block's read puts it
// back first (files.cpp). A hole is passed: the piece's offset moves past it,
// so that the piece takes no room for it. A hole that the data after it ends
// within the piece goes in the same transfer as that data, whose first byte
// gives the piece its length; any other is given to the piece by ftruncate,
// so that one that ends in a hole is as long as it should be, whatever
// happens next. A hole that would hold no whole block of the piece (the
// piece's blocks lie across the input's) takes the room of its zeros all the
// same, and goes as data with the data around it, in one call. Passing a hole
// costs the same whatever its length, so one transfer passes a hole up to the
// end of the piece, and the split loop polls as soon as after a mebibyte of
// data. Where the pieces' file system keeps no holes (FAT), the first hole of
// 64 KiB or more passed shows it, and from then on holes move as data; until
// then each hole passed is at most a transfer's length, and a shorter one is
// passed only with the data after it (the zeros that the file system writes
// for it are as few). An input that takes all its room pays one fstat for
// this, once.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"
#include "posix/posix.hpp"

namespace {

// The most bytes of one transfer, and the size asked for the pipe: a transfer
// runs to its end, so this bounds the wait for the next poll.
constexpr size_t transfer_bound = size_t{1} << 20;
// A rest of a piece up to this size goes in one copy_file_range, one call
// where the pipe takes two.
constexpr size_t one_call_most = size_t{64} << 10;

bool copy_refused = false;    // copy_file_range
bool splice_refused = false;  // splice through the pipe
int pipe_ends[2] = {-1, -1};  // the pipe, made at the first long transfer

// What a way of moving bytes gives besides a count or a failure of the
// platform's: it cannot move these bytes, and the next way should try.
constexpr int32_t way_refused = -100;

// Only the piece can be full or too large (SIGXFSZ is ignored).
bool piece_is_full(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// One copy_file_range, from the input's own offset or from `*from`: a count,
// a failure, or way_refused (another file system, a kind of file it does not
// take, an old kernel, an error of either side: the next way, or the block,
// finds out which).
int32_t copy_range(int input, off_t* from, int piece, size_t count)
{
    for (;;) {
        const ssize_t moved = copy_file_range(input, from, piece, nullptr, count, 0);
        if (moved >= 0)
            return static_cast<int32_t>(moved);
        if (errno != EINTR)
            return piece_is_full(errno) ? platform::write_failed : way_refused;
    }
}

void close_pipe()
{
    if (pipe_ends[0] >= 0)
        ::close(pipe_ends[0]);
    if (pipe_ends[1] >= 0)
        ::close(pipe_ends[1]);
    pipe_ends[0] = pipe_ends[1] = -1;
}

bool open_pipe()
{
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return false;
    pipe_ends[0] = posix::off_standard_streams(pipe_ends[0]);
    pipe_ends[1] = posix::off_standard_streams(pipe_ends[1]);
    if (pipe_ends[0] < 0 || pipe_ends[1] < 0) {
        close_pipe();
        return false;
    }
    fcntl(pipe_ends[1], F_SETPIPE_SZ, static_cast<int>(transfer_bound));  // else 16 pages
    return true;
}

// Splices up to `count` bytes of the input, from its own offset or from
// `*from`, into the pipe and all of them on into the piece. Should the piece
// take fewer, the rest is given back to the input (the pipe is dropped with
// it), so that the input stands just after the last byte that the piece
// holds, as after a failed write of the block.
int32_t splice_through(int input, off_t* from, int piece, size_t count)
{
    if (pipe_ends[0] < 0 && !open_pipe())
        return way_refused;
    ssize_t taken;
    do
        taken = splice(input, from, pipe_ends[1], nullptr, count, 0);
    while (taken < 0 && errno == EINTR);
    if (taken <= 0)
        return taken == 0 ? 0 : way_refused;

    ssize_t given = 0;
    while (given < taken) {
        const ssize_t put =
            splice(pipe_ends[0], nullptr, piece, nullptr, static_cast<size_t>(taken - given), 0);
        if (put > 0) {
            given += put;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        const int error = put < 0 ? errno : 0;
        close_pipe();
        if (from == nullptr && lseek(input, given - taken, SEEK_CUR) < 0)
            return platform::read_failed;
        if (given > 0)
            return static_cast<int32_t>(given);  // the next transfer meets the error
        return piece_is_full(error) ? platform::write_failed : way_refused;
    }
    return static_cast<int32_t>(given);
}

// One transfer by the first way that the system takes, from the input's own
// offset or from `*from`.
int32_t transfer_by_kernel(int input, off_t* from, int piece, size_t count)
{
    for (;;) {
        int32_t moved;
        if (!copy_refused && (count <= one_call_most || splice_refused)) {
            moved = copy_range(input, from, piece, count);
            // A piece that is no regular file refuses for itself alone.
            if (moved == way_refused && posix::may_block(piece))
                return platform::transfer_refused;
            if (moved == way_refused) {
                copy_refused = true;
                continue;
            }
        } else if (!splice_refused) {
            // A slow piece (copy_file_range takes none) would keep the splice
            // waiting with nothing to end the wait.
            if (posix::may_block(piece))
                return platform::transfer_refused;
            moved = splice_through(input, from, piece, count);
            if (moved == way_refused) {
                splice_refused = true;
                continue;
            }
        } else {
            return platform::transfer_refused;
        }
        // No byte: the end of the input, or a file whose size the system
        // does not know (some of /proc); the block's read tells which.
        if (moved == 0) {
            copy_refused = splice_refused = true;
            return platform::transfer_refused;
        }
        return moved;
    }
}

size_t bounded(int64_t most)
{
    return most < static_cast<int64_t>(transfer_bound) ? static_cast<size_t>(most) : transfer_bound;
}

// ---- Holes ----

enum class Holes { not_asked, looked_for, refused };
Holes holes = Holes::not_asked;
// Whether the pieces' file system has been seen to keep a hole. One that
// keeps none (FAT) writes the zeros itself, in the one call that passes the
// hole, which a break request would wait for: so until a hole has shown
// it, each hole passed is at most a transfer's length.
bool holes_kept = false;
// The shortest hole passed that shows it.
constexpr off_t telling_hole = off_t{64} << 10;
off_t extent_end = 0;         // the end of the extent where the input stands
bool extent_is_hole = false;  // and what it is
off_t hole_end = 0;           // the end of a hole found to follow a data extent, or 0

// Whether the input may hold holes, found at the first transfer.
bool may_hold_holes(int input)
{
    if (holes == Holes::not_asked) {
        struct stat status;
        const bool sparse = fstat(input, &status) == 0 && S_ISREG(status.st_mode) &&
                            status.st_blocks * 512 < status.st_size;
        holes = sparse ? Holes::looked_for : Holes::refused;
    }
    return holes == Holes::looked_for;
}

// An lseek of the input that records where it leaves the input's own offset.
off_t seek(int input, off_t to, int whence, off_t& position)
{
    const off_t found = lseek(input, to, whence);
    if (found >= 0)
        position = found;
    return found;
}

// Learns the extent where the input stands, at `here`. False at its end, or
// when the system cannot tell (then holes are not looked for again).
bool look_at_extent(int input, off_t here, off_t& position)
{
    if (here < extent_end)
        return true;
    if (here == extent_end && hole_end > here) {
        extent_is_hole = true;
        extent_end = hole_end;
        hole_end = 0;
        return true;
    }
    hole_end = 0;
    off_t data = seek(input, here, SEEK_DATA, position);
    if (data < 0 && errno == ENXIO) {
        // No data from here on: a hole up to the size, or the end. The
        // question is asked again once the size is known, so that data
        // written meanwhile, up to that size, is never taken for a hole.
        struct stat status;
        if (fstat(input, &status) != 0 || status.st_size <= here)
            return false;
        data = seek(input, here, SEEK_DATA, position);
        if (data < 0 && errno == ENXIO)
            data = status.st_size;
    }
    if (data < 0) {
        holes = Holes::refused;
        return false;
    }
    extent_is_hole = data > here;
    extent_end = extent_is_hole ? data : seek(input, here, SEEK_HOLE, position);
    if (extent_end <= here) {
        holes = Holes::refused;
        extent_end = 0;
        return false;
    }
    return true;
}

// Moves up to `count` bytes of data from `here`: from the input's own offset
// where it stands there, else from `here` given with the call.
int32_t move_data(int input, int piece, off_t here, size_t count, off_t& position)
{
    off_t from = here;
    const bool at_offset = position == here;
    const int32_t moved = transfer_by_kernel(input, at_offset ? nullptr : &from, piece, count);
    if (at_offset && moved > 0)
        position += moved;
    return moved;
}

// The block of the pieces' file system, learnt from the first piece that
// is asked: a hole of a piece that holds no whole block of it takes the room
// of its zeros all the same.
off_t piece_block = 0;

bool holds_block(int piece, off_t start, off_t length)
{
    if (piece_block == 0) {
        struct stat status;
        if (fstat(piece, &status) != 0 || status.st_blksize <= 0)
            return true;
        piece_block = status.st_blksize;
    }
    const off_t first = (start + piece_block - 1) / piece_block * piece_block;
    return first + piece_block <= start + length;
}

// The bytes from `here`, where the input holds data up to extent_end, that
// go as data in one transfer of at most `count`: the extent, and the holes
// after it that end within the transfer and would hold no whole block of the
// piece (which stands at `piece_at`), each with the data after it. What goes
// is kept as one extent of data; a hole that ends the run is kept too.
size_t data_run(int input, int piece, off_t here, size_t count, off_t piece_at, off_t& position)
{
    const off_t limit = here + static_cast<off_t>(count);
    hole_end = 0;
    while (extent_end < limit && piece_at >= 0) {
        const off_t data = seek(input, extent_end, SEEK_DATA, position);
        if (data <= extent_end)
            break;
        if (data >= limit ||
            holds_block(piece, piece_at + (extent_end - here), data - extent_end)) {
            hole_end = data;
            break;
        }
        const off_t end = seek(input, data, SEEK_HOLE, position);
        if (end <= data)
            break;
        extent_end = end;
    }
    return extent_end < limit ? static_cast<size_t>(extent_end - here) : count;
}

// After the piece's offset has moved past a hole that ends at `data`, where
// the input holds data: moves up to `room` bytes of that data in the same
// transfer, so that the piece is given the hole's length by the data's first
// byte; the piece stands at `piece_at`. The number of bytes of data moved,
// or 0 when none could be.
int32_t data_after_hole(int input, int piece, off_t data, int32_t room, off_t piece_at,
                        off_t& position)
{
    const off_t end = seek(input, data, SEEK_HOLE, position);
    if (end <= data)
        return 0;
    extent_end = end;
    extent_is_hole = false;
    const size_t count = data_run(input, piece, data, bounded(room), piece_at, position);
    const int32_t moved = move_data(input, piece, data, count, position);
    return moved > 0 ? moved : 0;
}

// Passes the hole where the input stands, at `here`, up to the piece's end
// (`most` bytes on): the piece is given it as a hole of its own, with the
// data after it where that ends it within the piece. The bytes passed and
// moved; 0 when the piece cannot take a hole (a piece that is no regular
// file, a file-size limit): the zeros then move as data, where the failure
// shows as it would.
int32_t pass_hole(int input, int piece, off_t here, int32_t most, off_t& position)
{
    off_t hole = extent_end - here;
    if (hole > most)
        hole = most;
    const bool telling = !holes_kept && hole >= telling_hole;
    if (telling && hole > static_cast<off_t>(transfer_bound))
        hole = static_cast<off_t>(transfer_bound);
    struct stat before;
    if (telling && fstat(piece, &before) != 0)
        return 0;
    const off_t end = lseek(piece, hole, SEEK_CUR);
    if (end < 0)
        return 0;
    const int32_t passed = static_cast<int32_t>(hole);
    if (hole < most && !telling) {
        const int32_t data =
            data_after_hole(input, piece, here + hole, most - passed, end, position);
        if (data > 0)
            return passed + data;
    }
    if (ftruncate(piece, end) != 0) {
        lseek(piece, -hole, SEEK_CUR);
        return 0;
    }
    // Blocks that grew by half the hole's length or more: its zeros were
    // written. A short hole tells nothing (a block of the file's own can be
    // counted meanwhile), and the next one is asked.
    struct stat after;
    if (telling && fstat(piece, &after) == 0) {
        holes_kept = (after.st_blocks - before.st_blocks) * 512 < hole / 2;
        if (!holes_kept)
            holes = Holes::refused;
    }
    return passed;
}

// A transfer from an input that may hold holes, at `here`.
int32_t transfer_sparse(int input, int piece, off_t here, int32_t most, off_t& position)
{
    size_t count = bounded(most);
    int32_t moved = 0;
    if (look_at_extent(input, here, position)) {
        const off_t extent = extent_end - here;
        if (extent_is_hole) {
            moved = pass_hole(input, piece, here, most, position);
            if (extent < static_cast<off_t>(count))
                count = static_cast<size_t>(extent);
        } else {
            const bool short_extent = extent < static_cast<off_t>(count);
            const off_t piece_at = short_extent ? lseek(piece, 0, SEEK_CUR) : -1;
            count = data_run(input, piece, here, count, piece_at, position);
        }
    }
    if (moved == 0)
        moved = move_data(input, piece, here, count, position);
    return moved;
}

}  // namespace

namespace posix {

bool is_transfer_pipe(const struct stat& status)
{
    struct stat pipe_status;
    return pipe_ends[0] >= 0 && fstat(pipe_ends[0], &pipe_status) == 0 &&
           pipe_status.st_ino == status.st_ino && pipe_status.st_dev == status.st_dev;
}

}  // namespace posix

namespace platform {

int32_t transfer(File input, File piece, int32_t most)
{
    // A transfer would wait on a slow input with nothing to end the wait.
    if (posix::input_may_block())
        return transfer_refused;
    const off_t here = static_cast<off_t>(posix::taken_from_input());
    off_t position = static_cast<off_t>(posix::input_position_now());
    const int32_t moved = may_hold_holes(input)
                              ? transfer_sparse(input, piece, here, most, position)
                              : move_data(input, piece, here, bounded(most), position);
    if (moved > 0)
        posix::input_taken(moved);
    posix::input_seeked(position);
    // The kernel moves pages of the input, not copies: should the input have
    // been cut short meanwhile, what was moved may be zeros, and the piece is
    // cut back to what it held before.
    if (moved > 0 && posix::input_shrank(input)) {
        const off_t held = lseek(piece, 0, SEEK_CUR) - moved;
        return held >= 0 && ftruncate(piece, held) == 0 ? input_changed : write_failed;
    }
    return moved;
}

}  // namespace platform
