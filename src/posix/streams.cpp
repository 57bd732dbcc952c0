// The standard streams on POSIX systems, and the error stream.
//
// A standard stream that the caller closed stays closed, so that a name that
// leads to it (/dev/stdin, /dev/fd/2) names nothing. No file of the run may
// take its number, or a message meant for the error stream would be written
// into a piece: a file that the system gives such a number is moved above
// them.
#include <fcntl.h>
#include <unistd.h>

#include "platform.hpp"
#include "posix/posix.hpp"

namespace posix {

int off_standard_streams(int file)
{
    if (file < 0 || file > 2)
        return file;
    const int moved = fcntl(file, F_DUPFD_CLOEXEC, 3);
    ::close(file);
    return moved;
}

}  // namespace posix

namespace platform {

void write_error(const char* text, size_t length)
{
    // A reader of the error stream that has gone must not end the program
    // with a signal in place of its status. Nowhere to report an error
    // stream that fails; one that blocks gives way to a break request, which
    // the split loop then honours.
    posix::ignore_broken_pipes();
    posix::write_all(2, text, length);
}

}  // namespace platform
