// The standard streams on POSIX systems: the ones the caller closed are held,
// so that no file of the run takes their numbers, and the error stream.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform.hpp"
#include "posix/posix.hpp"

namespace {

// Moves a file that took the number of a standard stream out of its way.
int off_the_standard_streams(int file)
{
    if (file > 2)
        return file;
    const int moved = fcntl(file, F_DUPFD_CLOEXEC, 3);
    ::close(file);
    return moved;
}

// A standard stream that the caller closed would hand its number to a piece,
// and a message meant for the error stream would then be written into it:
// each closed one is held with /dev/null. This is done after the input is
// open, so that a name that leads to a closed stream (/dev/stdin) fails as
// the caller's streams stand.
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

}  // namespace

namespace posix {

int keep_standard_streams(int input)
{
    const int file = off_the_standard_streams(input);
    hold_standard_streams();
    return file;
}

}  // namespace posix

namespace platform {

void write_error(const char* text, size_t length)
{
    // A reader of the error stream that has gone must not end the program
    // with a signal in place of its status.
    posix::ignore_broken_pipes();
    // Nowhere to report an error stream that fails; one that blocks must not
    // keep a break request waiting.
    if (posix::write_all(2, text, length) == interrupted)
        end_by_break(poll_break());
}

}  // namespace platform
