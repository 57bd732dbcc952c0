// Transfers on Linux: the kernel moves the bytes of a regular input into a
// regular piece by itself, in transfers of at most a mebibyte, so that the
// split loop polls again within a few milliseconds at most.
//
// A rest of a piece up to 64 KiB goes in one copy_file_range; a longer one is
// spliced through a pipe of our own of one mebibyte (copy_file_range within
// one file system runs through a kernel pipe of 16 pages, and rounds of a
// mebibyte keep pace with a plain copy of the file where that does not; see
// doc/performance.md). A way that the system refuses is not asked again in
// this run; when both are refused, and always for an input or a piece that
// may block, the split loop's block moves the bytes, and its read and write
// tell exactly which side failed. copy_file_range takes regular files alone;
// a splice is asked only into a piece that cannot keep it waiting.
#include <errno.h>
#include <fcntl.h>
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

// One copy_file_range: a count, a failure, or way_refused (another file
// system, a kind of file it does not take, an old kernel, an error of either
// side: the next way, or the block, finds out which).
int32_t copy_range(int input, int piece, size_t count)
{
    for (;;) {
        const ssize_t moved = copy_file_range(input, nullptr, piece, nullptr, count, 0);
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

// Splices up to `count` bytes of the input into the pipe and all of them on
// into the piece. Should the piece take fewer, the rest is given back to the
// input (the pipe is dropped with it), so that the input stands just after
// the last byte that the piece holds, as after a failed write of the block.
int32_t splice_through(int input, int piece, size_t count)
{
    // A slow piece (copy_file_range takes none) would keep the splice
    // waiting with nothing to end the wait.
    if (posix::may_block(piece))
        return platform::transfer_refused;
    if (pipe_ends[0] < 0 && !open_pipe())
        return way_refused;
    ssize_t taken;
    do
        taken = splice(input, nullptr, pipe_ends[1], nullptr, count, 0);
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
        if (lseek(input, given - taken, SEEK_CUR) < 0)
            return platform::read_failed;
        if (given > 0)
            return static_cast<int32_t>(given);  // the next transfer meets the error
        return piece_is_full(error) ? platform::write_failed : way_refused;
    }
    return static_cast<int32_t>(given);
}

// One transfer by the first way that the system takes.
int32_t transfer_by_kernel(int input, int piece, size_t count)
{
    for (;;) {
        int32_t moved;
        if (!copy_refused && (count <= one_call_most || splice_refused)) {
            moved = copy_range(input, piece, count);
            if (moved == way_refused) {
                copy_refused = true;
                continue;
            }
        } else if (!splice_refused) {
            moved = splice_through(input, piece, count);
            if (moved == platform::transfer_refused)
                return moved;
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

}  // namespace

namespace platform {

int32_t transfer(File input, File piece, int32_t most)
{
    // A transfer would wait on a slow input with nothing to end the wait.
    if (posix::input_may_block())
        return transfer_refused;
    size_t count = static_cast<size_t>(most);
    if (count > transfer_bound)
        count = transfer_bound;
    const int32_t moved = transfer_by_kernel(input, piece, count);
    if (moved > 0)
        posix::input_taken(moved);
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
