// Break requests on POSIX systems: SIGINT, SIGTERM and SIGHUP are held for
// the split loop's poll.
//
// A break signal only sets a flag, which the poll reads. The program never
// blocks on a file with the signals let in and the flag unread: an input or
// a piece that may block (a pipe, a FIFO, a terminal) is waited for with
// ppoll (pselect where there is no ppoll), which lets the signals in only
// while it waits, after the flag was read with them held.
#include <errno.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#if defined(__linux__) && !defined(CARVEX_PORTABLE_POSIX)
#include <poll.h>
#define CARVEX_PPOLL 1
#else
#define CARVEX_PPOLL 0
#endif

#include "platform.hpp"
#include "posix/posix.hpp"

namespace {

volatile sig_atomic_t break_request = 0;
const int break_signals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t held;  // the break signals that this run records

void note_break(int signal_number)
{
    break_request = signal_number;
}

void set_handler(int signal_number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait must come back
    sigaction(signal_number, &action, nullptr);
}

// Waits once: what ppoll or pselect gives, with the break signals let in.
int wait_once(int file, bool writing, const sigset_t& open_mask)
{
#if CARVEX_PPOLL
    struct pollfd wanted = {file, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    return ppoll(&wanted, 1, nullptr, &open_mask);
#else
    fd_set files;
    FD_ZERO(&files);
    FD_SET(file, &files);
    return pselect(file + 1, writing ? nullptr : &files, writing ? &files : nullptr, nullptr,
                   nullptr, &open_mask);
#endif
}

}  // namespace

namespace posix {

void ignore_broken_pipes()
{
    set_handler(SIGPIPE, SIG_IGN);
}

// A signal that the caller set to be ignored stays ignored. A file-size limit
// or a vanished reader of a piece must fail the write, not kill the program
// without a word.
void record_break_signals()
{
    set_handler(SIGXFSZ, SIG_IGN);
    set_handler(SIGPIPE, SIG_IGN);
    sigemptyset(&held);
    for (int signal_number : break_signals) {
        struct sigaction previous = {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN)
            continue;
        set_handler(signal_number, note_break);
        sigaddset(&held, signal_number);
    }
}

int32_t wait_for(int file, bool writing)
{
    sigset_t open_mask;
    sigprocmask(SIG_BLOCK, &held, &open_mask);
    int ready = -1;
    int error = EINTR;
    // Another signal (a stop and a continue) ends a wait without a request.
    while (ready < 0 && error == EINTR && break_request == 0) {
        ready = wait_once(file, writing, open_mask);
        error = errno;
    }
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    if (break_request != 0)
        return platform::interrupted;
    return ready < 0 ? platform::read_failed : 0;
}

}  // namespace posix

namespace platform {

int poll_break()
{
    // Standard input belongs to the caller: it is never read.
    return break_request;
}

void end_by_break(int request)
{
    // Die of the same signal, so that the caller sees what happened.
    set_handler(request, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, request);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(request);
    _exit(128 + request);
}

}  // namespace platform
