// What the pieces' folder held before the first piece, read once: a name
// that is not among its entries is no file, and is not looked up. A split
// into hundreds of new pieces then looks up none of their names.
//
// Names are compared without regard to case, so that a file system that
// folds case is read right; a folder with a name outside ASCII, or more
// entries than are worth reading, or one that fails to be read to its end,
// is not listed, and every name is looked up.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "posix/posix.hpp"

namespace {

constexpr int most_listed = 4096;
bool tried = false;
bool listed = false;
int count = 0;
uint64_t hashes[most_listed];  // of the entries' names in lower case, sorted

// FNV-1a of `name` in lower case; false when it has a byte outside ASCII.
bool hash_of(const char* name, uint64_t& hash)
{
    hash = 14695981039346656037u;
    for (; *name != '\0'; ++name) {
        const unsigned char c = static_cast<unsigned char>(*name);
        if (c >= 0x80)
            return false;
        const unsigned char lower =
            c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
        hash = (hash ^ lower) * 1099511628211u;
    }
    return true;
}

int compare(const void* a, const void* b)
{
    const uint64_t x = *static_cast<const uint64_t*>(a);
    const uint64_t y = *static_cast<const uint64_t*>(b);
    return x < y ? -1 : x > y;
}

void list(int from)
{
    const int descriptor =
        posix::off_standard_streams(openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = descriptor < 0 ? nullptr : fdopendir(descriptor);
    if (entries == nullptr) {
        if (descriptor >= 0)
            close(descriptor);
        return;
    }
    bool plain = true;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(entries);
        if (entry == nullptr) {
            plain = errno == 0;  // the end, not a failure to read on
            break;
        }
        plain = count < most_listed && hash_of(entry->d_name, hashes[count]);
        if (!plain)
            break;
        ++count;
    }
    closedir(entries);
    qsort(hashes, static_cast<size_t>(count), sizeof hashes[0], compare);
    listed = plain;
}

}  // namespace

namespace posix {

bool may_hold(int from, const char* leaf)
{
    if (!tried) {
        tried = true;
        list(from);
    }
    // A name with a "~" may be the short alias of a long one (FAT), which
    // the listing does not show.
    uint64_t hash;
    if (!listed || strchr(leaf, '~') != nullptr || !hash_of(leaf, hash))
        return true;
    return bsearch(&hash, hashes, static_cast<size_t>(count), sizeof hash, compare) != nullptr;
}

}  // namespace posix
