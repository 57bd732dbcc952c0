// The platform on Linux and other POSIX systems: plain file descriptors, and
// break requests (SIGINT, SIGTERM, SIGHUP) held for the split loop's poll.
//
// Once the input is open, the break signals stay blocked except inside the
// wait for a slow input (ppoll), so a request can neither cut a write short
// nor slip in between the poll and a read that would then block for ever.
//
// From a regular file the kernel moves the rest of each piece by itself, in
// transfers of at most a mebibyte, so that the split loop polls again within
// a few milliseconds at most (half of one, typically). A short rest (at most
// 64 KiB) goes in one copy_file_range; a long one is spliced through a pipe of
// our own of one mebibyte: copy_file_range within ext4 or tmpfs runs through a
// kernel pipe of 16 pages, and into pieces of the default size on ext4 that
// took half as long again as a plain copy of the file, where rounds of a
// mebibyte (larger writes, larger folios) keep pace with it. A way that the
// system refuses is not asked again in this run; when both are refused, and
// always for an input that may block (a pipe, a FIFO), the split loop's block
// moves the bytes, and its read and write tell exactly which side failed.
#include "platform.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat input_status;
bool input_may_block = false;  // a pipe, a FIFO, a terminal: not a regular file

// The most bytes of one transfer, and the size asked for the pipe: with the
// break signals held a transfer runs to its end, so this bounds the wait for
// the next poll.
constexpr size_t transfer_bound = size_t{1} << 20;
// A rest of a piece up to this size goes in one copy_file_range, one call
// where the pipe takes two.
constexpr size_t one_call_most = size_t{64} << 10;

bool copy_refused = false;  // copy_file_range
bool pipe_refused = false;  // splice through the relay
int relay[2] = {-1, -1};    // the pipe, made at the first long transfer

// What a way of moving bytes gives besides a count or a failure of the
// platform's: it cannot move these bytes, and the next way should try.
constexpr int32_t way_refused = -100;

volatile sig_atomic_t break_request = 0;
const int break_signals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t held_mask;  // the mask while the split runs: break signals blocked
sigset_t open_mask;  // the same with the break signals let in

void note_break(int signal_number)
{
    break_request = signal_number;
}

// A standard stream that the caller closed would hand its number to the input
// or to a piece, and a message meant for the error stream would then be
// written into a piece: hold each closed one with /dev/null first.
void hold_standard_streams()
{
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number is this one.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != stream)
                ::close(null);
        }
    }
}

void ignore_signal(int signal_number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigaction(signal_number, &action, nullptr);
}

// From here on a break signal is recorded, not acted on, until the split loop
// polls. A signal that the caller set to be ignored stays ignored. A file-size
// limit or a vanished reader of a piece must fail the write, not kill the
// program without a word.
void hold_break_signals()
{
    ignore_signal(SIGXFSZ);
    ignore_signal(SIGPIPE);

    sigprocmask(SIG_BLOCK, nullptr, &held_mask);
    open_mask = held_mask;
    for (int signal_number : break_signals) {
        struct sigaction previous = {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = note_break;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a wait must come back
        sigaction(signal_number, &action, nullptr);
        sigaddset(&held_mask, signal_number);
        sigdelset(&open_mask, signal_number);
    }
    sigprocmask(SIG_SETMASK, &held_mask, nullptr);
}

bool break_pending()
{
    sigset_t pending;
    sigpending(&pending);
    for (int signal_number : break_signals) {
        if (sigismember(&held_mask, signal_number) && sigismember(&pending, signal_number))
            return true;
    }
    return false;
}

// Writes every byte, going on after a short write: true when all were taken.
bool write_all(int descriptor, const char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(descriptor, bytes + done, count - done);
        if (put > 0)
            done += static_cast<size_t>(put);
        else if (put == 0 || errno != EINTR)
            return false;
    }
    return true;
}

// Only the piece can be full or too large (SIGXFSZ is ignored).
bool piece_is_full(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// One copy_file_range: a count, a failure, or way_refused (another file
// system, a kind of file it does not take, an old kernel, an error of either
// side: the next way, or the block, finds out which).
int32_t copy_range(platform::File input, platform::File piece, size_t count)
{
    for (;;) {
        const ssize_t moved = copy_file_range(input, nullptr, piece, nullptr, count, 0);
        if (moved >= 0)
            return static_cast<int32_t>(moved);
        if (errno != EINTR)
            return piece_is_full(errno) ? platform::write_failed : way_refused;
    }
}

bool open_relay()
{
    if (pipe2(relay, O_CLOEXEC) != 0)
        return false;
    fcntl(relay[1], F_SETPIPE_SZ, static_cast<int>(transfer_bound));  // else 16 pages
    return true;
}

void close_relay()
{
    ::close(relay[0]);
    ::close(relay[1]);
    relay[0] = relay[1] = -1;
}

// Splices up to `count` bytes of the input into the relay and all of them on
// into the piece. Should the piece take fewer, the rest is given back to the
// input (the relay is dropped with it), so that the input stands just after
// the last byte that the piece holds, as after a failed write of the block.
int32_t splice_through(platform::File input, platform::File piece, size_t count)
{
    if (relay[0] < 0 && !open_relay())
        return way_refused;
    ssize_t taken;
    do
        taken = splice(input, nullptr, relay[1], nullptr, count, 0);
    while (taken < 0 && errno == EINTR);
    if (taken <= 0)
        return taken == 0 ? 0 : way_refused;

    ssize_t given = 0;
    while (given < taken) {
        const ssize_t put =
            splice(relay[0], nullptr, piece, nullptr, static_cast<size_t>(taken - given), 0);
        if (put > 0) {
            given += put;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        const int error = put < 0 ? errno : 0;
        close_relay();
        if (lseek(input, given - taken, SEEK_CUR) < 0)
            return platform::read_failed;
        if (given > 0)
            return static_cast<int32_t>(given);  // the next transfer meets the error
        return piece_is_full(error) ? platform::write_failed : way_refused;
    }
    return static_cast<int32_t>(given);
}

}  // namespace

namespace platform {

File open_input(const char* name)
{
    hold_standard_streams();
    const File file = ::open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return no_file;
    if (fstat(file, &input_status) != 0) {
        ::close(file);
        return no_file;
    }
    input_may_block = !S_ISREG(input_status.st_mode);
    // A transfer would wait on a slow input with the break signals held.
    copy_refused = pipe_refused = input_may_block;
    hold_break_signals();
    return file;
}

File create_piece(const char* name)
{
    // Not blocking while it opens: a FIFO of that name with no reader would
    // otherwise hold the run, break signals and all, for as long as none came.
    const File file = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (file >= 0)
        fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return file < 0 ? no_file : file;
}

bool is_input(const char* name)
{
    struct stat status;
    return stat(name, &status) == 0 && status.st_dev == input_status.st_dev &&
           status.st_ino == input_status.st_ino;
}

int64_t size_of(File file)
{
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
        return unknown_size;
    return static_cast<int64_t>(status.st_size);
}

int32_t read(File file, char* block, uint16_t count)
{
    for (;;) {
        if (input_may_block) {
            // Wait with the break signals let in: a request ends the wait.
            struct pollfd ready = {file, POLLIN, 0};
            if (ppoll(&ready, 1, nullptr, &open_mask) < 0) {
                if (errno == EINTR) {
                    if (break_request != 0)
                        return read_interrupted;
                    continue;
                }
                return read_failed;
            }
        }
        const ssize_t got = ::read(file, block, count);
        if (got >= 0)
            return static_cast<int32_t>(got);
        if (errno != EINTR)
            return read_failed;
    }
}

bool write(File file, const char* bytes, uint16_t count)
{
    return write_all(file, bytes, count);
}

int32_t transfer(File input, File piece, int32_t most)
{
    size_t count = static_cast<size_t>(most);
    if (count > transfer_bound)
        count = transfer_bound;
    for (;;) {
        int32_t moved;
        if (!copy_refused && (count <= one_call_most || pipe_refused)) {
            moved = copy_range(input, piece, count);
            if (moved == way_refused) {
                copy_refused = true;
                continue;
            }
        } else if (!pipe_refused) {
            moved = splice_through(input, piece, count);
            if (moved == way_refused) {
                pipe_refused = true;
                continue;
            }
        } else {
            return transfer_refused;
        }
        // No byte: the end of the input, or a file whose size the system
        // does not know (some of /proc); the block's read tells which.
        if (moved == 0) {
            copy_refused = pipe_refused = true;
            return transfer_refused;
        }
        return moved;
    }
}

bool close(File file)
{
    return ::close(file) == 0;
}

void write_error(const char* text, size_t length)
{
    write_all(2, text, length);  // nowhere to report an error stream that fails
}

int poll_console()
{
    // The console itself is never read: standard input belongs to the caller.
    if (break_request == 0 && break_pending()) {
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);  // runs note_break
        sigprocmask(SIG_SETMASK, &held_mask, nullptr);
    }
    return break_request;
}

void end_process(int status)
{
    _exit(status);
}

void end_by_break(int request)
{
    // Die of the same signal, so that the caller sees what happened.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(request, &action, nullptr);
    raise(request);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, request);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + request);
}

}  // namespace platform
