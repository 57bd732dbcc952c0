// Transfers on POSIX systems without a call that moves bytes between files:
// every transfer is refused, and from then on every byte goes through the
// split loop's block.
#include "platform.hpp"

namespace platform {

int32_t transfer(File, File, int32_t)
{
    return transfer_refused;
}

}  // namespace platform
