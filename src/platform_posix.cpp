// The platform on Linux and other POSIX systems: plain file descriptors, and
// break requests (SIGINT, SIGTERM, SIGHUP) held for the split loop's poll.
//
// Once the input is open, the break signals stay blocked except inside the
// wait for a slow input (ppoll), so a request can neither cut a write short
// nor slip in between the poll and a read that would then block for ever.
#include "platform.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The files this program has open: the input and at most one piece.
platform::File open_files[4] = {platform::no_file, platform::no_file, platform::no_file,
                                platform::no_file};

struct stat input_status;
bool input_may_block = false;  // a pipe, a FIFO, a terminal: not a regular file

volatile sig_atomic_t break_request = 0;
const int break_signals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t held_mask;  // the mask while the split runs: break signals blocked
sigset_t open_mask;  // the same with the break signals let in

void note_break(int signal_number)
{
    break_request = signal_number;
}

void remember(platform::File file)
{
    for (platform::File& slot : open_files) {
        if (slot == platform::no_file) {
            slot = file;
            return;
        }
    }
}

void forget(platform::File file)
{
    for (platform::File& slot : open_files) {
        if (slot == file)
            slot = platform::no_file;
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

}  // namespace

namespace platform {

File open_input(const char* name)
{
    const File file = ::open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return no_file;
    if (fstat(file, &input_status) != 0) {
        ::close(file);
        return no_file;
    }
    input_may_block = !S_ISREG(input_status.st_mode);
    remember(file);
    hold_break_signals();
    return file;
}

File create_piece(const char* name)
{
    const File file = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0)
        return no_file;
    remember(file);
    return file;
}

bool is_input(const char* name, File /*input*/)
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
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(file, bytes + done, count - done);
        if (put > 0)
            done += static_cast<size_t>(put);
        else if (put == 0 || errno != EINTR)
            return false;
    }
    return true;
}

int32_t transfer(File /*input*/, File /*piece*/, int32_t /*most*/)
{
    return transfer_refused;
}

bool close(File file)
{
    forget(file);
    // After EINTR the descriptor is gone on Linux and nothing was lost.
    return ::close(file) == 0 || errno == EINTR;
}

void close_all()
{
    for (File& slot : open_files) {
        if (slot != no_file) {
            ::close(slot);
            slot = no_file;
        }
    }
}

void write_error(const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t put = ::write(2, text, length);
        if (put > 0) {
            text += put;
            length -= static_cast<size_t>(put);
        } else if (put == 0 || errno != EINTR) {
            return;
        }
    }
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
