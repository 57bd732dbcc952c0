// Files on Linux and other POSIX systems: plain file descriptors.
//
// A file's identity is its inode and device (a loop device's, those of the
// file behind it). Every piece of a run lies in one folder, the one the base
// name names: it is opened once, before the first piece name is looked at,
// and every name is looked up and every piece made relative to it, so that a
// link in the path that changes during the run cannot move the pieces
// elsewhere. When it cannot be held (no descriptor left), no piece is made:
// the pieces of one run never land in two folders.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
// Loop devices are Linux's, whichever ways of moving bytes the build takes.
#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#define CARVEX_LOOP_DEVICES 1
#else
#define CARVEX_LOOP_DEVICES 0
#endif

#include "platform.hpp"
#include "posix/posix.hpp"

namespace {

bool input_blocks = false;     // not a regular file nor a disk
bool input_regular = false;    // its size tells how much was cut off
off_t input_offset = 0;        // where its next byte to take lies
off_t byte_seen_at = -1;       // where a byte of it was last seen, not yet taken
off_t input_position = 0;      // where its own offset stands (a transfer may leave it elsewhere)
off_t input_opened_size = 0;   // its size when it was opened ...
bool input_size_told = false;  // ... and whether that was what it held
mode_t piece_mode = 0600;      // the mode of a new piece, before the umask
bool pieces_begun = false;     // a piece has been made

// The pieces' folder: opened at the first name that has one. A folder that may
// only be searched (mode 0311) is held as well as one that may be read, where
// the system can.
#ifdef O_PATH
constexpr int folder_access = O_PATH;
#else
constexpr int folder_access = O_RDONLY;
#endif
bool folder_tried = false;
int folder = AT_FDCWD;

// Where the last piece was made new: the path from the pieces' folder at
// which the create made it, at the end of the links of its name.
char made_at[platform::name_field];

// The links followed from one piece name: as many as Linux follows in one
// path.
constexpr int most_links = 40;

// The descriptor to go from and the name relative to it, for a piece name:
// every piece name of a run has the same folder part, the base name's.
const char* within_folder(const char* name, int& from)
{
    const char* slash = strrchr(name, '/');
    if (slash == nullptr) {
        from = AT_FDCWD;
        return name;
    }
    if (!folder_tried) {
        folder_tried = true;
        const size_t length = static_cast<size_t>(slash - name) + 1;
        char path[platform::name_field];
        memcpy(path, name, length);
        path[length] = '\0';
        folder = posix::off_standard_streams(::open(path, folder_access | O_DIRECTORY | O_CLOEXEC));
    }
    from = folder;  // -1 when it could not be held: every call then fails
    return slash + 1;
}

// Takes one step along the link `path` (from `from`), in place: to the path
// its text names, from the link's own folder when it is relative. False when
// it is no link (any more), or its text cannot be read or does not fit.
bool follow_link(int from, char* path)
{
    char text[platform::name_field];
    const ssize_t length = readlinkat(from, path, text, sizeof text);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text)
        return false;
    text[length] = '\0';
    const char* slash = strrchr(path, '/');
    const size_t kept =
        text[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    if (kept + static_cast<size_t>(length) >= platform::name_field)
        return false;
    memcpy(path + kept, text, static_cast<size_t>(length) + 1);
    return true;
}

// A device is the same device under every node of it: it is told by its
// number, on no file system.
void tell_as(ino_t first, dev_t second, platform::Identity& identity)
{
    identity.known = true;
    memcpy(identity.bytes, &first, sizeof first);
    memcpy(identity.bytes + sizeof first, &second, sizeof second);
}

void tell(const struct stat& status, platform::Identity& identity)
{
    const bool device = S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode);
    tell_as(device ? static_cast<ino_t>(status.st_rdev) : status.st_ino,
            device ? static_cast<dev_t>(-1) : status.st_dev, identity);
}

// An open file's identity. A loop device reads and writes the file behind it:
// it is told as that file, so that a piece on the input's loop device, or the
// input's on a piece, is the input.
void tell_open(int file, const struct stat& status, platform::Identity& identity)
{
    tell(status, identity);
#if CARVEX_LOOP_DEVICES
    struct loop_info64 loop;
    if (S_ISBLK(status.st_mode) && ioctl(file, LOOP_GET_STATUS64, &loop) == 0)
        tell_as(static_cast<ino_t>(loop.lo_inode), static_cast<dev_t>(loop.lo_device), identity);
#else
    (void)file;
#endif
}

// A regular file's size counts only when its last byte is there: a file of
// /proc or /sys gives 0 or a page, whatever it holds.
bool size_tells(int file, const struct stat& status)
{
    char last;
    return S_ISREG(status.st_mode) && status.st_size > 0 &&
           pread(file, &last, 1, status.st_size - 1) == 1;
}

}  // namespace

namespace posix {

int32_t write_all(int file, const char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(file, bytes + done, count - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int32_t waited = posix::wait_for(file, true);
            if (waited == platform::interrupted)
                return waited;
            if (waited == 0)
                continue;
        } else if (put < 0 && errno == EINTR) {
            if (platform::poll_break() != 0)
                return platform::interrupted;
            continue;
        }
        break;
    }
    return done > 0 ? static_cast<int32_t>(done) : platform::write_failed;
}

bool input_may_block()
{
    return input_blocks;
}

bool may_block(int file)
{
    struct stat status;
    return fstat(file, &status) != 0 || !S_ISREG(status.st_mode);
}

void input_taken(int32_t count)
{
    input_offset += count;
}

int64_t input_position_now()
{
    return static_cast<int64_t>(input_position);
}

void input_seeked(int64_t position)
{
    input_position = static_cast<off_t>(position);
}

int64_t taken_from_input()
{
    return static_cast<int64_t>(input_offset);
}

// A cut is told by the bytes, not by the size: a file can give more than its
// size says (a FUSE file with direct I/O), or grow back before it is looked
// at, and still hold every byte taken; a cut one holds no byte past its new
// end. The files of the kernel's own file systems give a size that is not
// what they hold (0 in /proc, a page in /sys) and never change it: a size
// that did not tell what the input held when it was opened counts only once
// it has changed.
bool input_shrank(int input)
{
    if (!input_regular)
        return false;
    // A byte past those taken shows that they are all still there, and is
    // the byte that the next piece waits for (see byte_ready).
    char next;
    if (pread(input, &next, 1, input_offset) == 1) {
        byte_seen_at = input_offset;
        return false;
    }
    struct stat status;
    if (fstat(input, &status) != 0 || status.st_size >= input_offset ||
        (!input_size_told && status.st_size == input_opened_size))
        return false;
    char last;
    return pread(input, &last, 1, input_offset - 1) == 0;
}

}  // namespace posix

namespace platform {

File open_input(const char* name)
{
    const int opened = ::open(name, O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return no_file;
    const int file = posix::off_standard_streams(opened);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0) {
        ::close(file);
        return no_file;
    }
    input_regular = S_ISREG(status.st_mode);
    input_opened_size = status.st_size;
    input_size_told = size_tells(file, status);
    input_blocks = !input_regular && !S_ISBLK(status.st_mode);
    // A piece is the owner's to read and write, and the group's and others'
    // only as far as the input is theirs (the umask then takes its share).
    piece_mode = S_IRUSR | S_IWUSR | (status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH));
    posix::record_break_signals();
    return file;
}

void identify(File file, const char* name, Identity& identity)
{
    identity = Identity{};
    struct stat status;
    if (file != no_file) {
        if (fstat(file, &status) == 0)
            tell_open(file, status, identity);
        return;
    }
    int from;
    const char* leaf = within_folder(name, from);
    // Once a piece is made the folder is not what it was: a name is then
    // looked up whatever the listing said.
    if (!(pieces_begun || posix::may_hold(from, leaf)) || fstatat(from, leaf, &status, 0) != 0)
        return;
    tell(status, identity);
    // A disk is asked what it is, which takes it open.
    if (S_ISBLK(status.st_mode)) {
        const int disk = openat(from, leaf, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (disk >= 0 && fstat(disk, &status) == 0 && S_ISBLK(status.st_mode))
            tell_open(disk, status, identity);
        if (disk >= 0)
            ::close(disk);
    }
}

int64_t size_of(File file)
{
    struct stat status;
    if (fstat(file, &status) != 0)
        return unknown_size;
    if (S_ISREG(status.st_mode))
        return size_tells(file, status) ? static_cast<int64_t>(status.st_size) : unknown_size;
    if (S_ISBLK(status.st_mode)) {
        // A disk's size is where its end lies.
        const off_t end = lseek(file, 0, SEEK_END);
        if (end < 0 || lseek(file, 0, SEEK_SET) != 0)
            return unknown_size;
        return static_cast<int64_t>(end);
    }
    return unknown_size;
}

File create_piece(const char* name, bool& made_new, Identity& identity)
{
    pieces_begun = true;
    made_new = false;
    identity = Identity{};
    int from;
    const char* leaf = within_folder(name, from);
    char* path = made_at;
    memcpy(path, leaf, strlen(leaf) + 1);
    // Only O_CREAT | O_EXCL makes a file that counts as the run's: it fails
    // when anything is there, a link included. A file that is there is
    // opened as it is, not emptied, without following a link, and without
    // waiting for the reader of a FIFO; with O_CREAT all the same, so that
    // what the system guards on a create (fs.protected_regular) guards it
    // too (a file gone since is made again, and not counted as the run's).
    // A chain of links that leads to nothing is followed one link at a time,
    // where the system lets it be followed (fs.protected_symlinks), so that
    // its last name is made new, as a redirection would make it.
    constexpr int as_it_is = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int file = -1;
    for (int link = 0; link <= most_links; ++link) {
        file = openat(from, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, piece_mode);
        made_new = file >= 0;
        if (file < 0 && errno == EEXIST)
            file = openat(from, path, as_it_is, piece_mode);
        // ELOOP: a link, in the words of Linux; EMLINK in those of BSD.
        if (file >= 0 || (errno != ELOOP && errno != EMLINK))
            break;
        // A link that leads to a file is opened through, as the system
        // resolves it (the links of /proc included); one that leads to
        // nothing is taken one step along.
        struct stat target;
        if (fstatat(from, path, &target, 0) == 0) {
            file = openat(from, path, as_it_is & ~O_NOFOLLOW, piece_mode);
            break;
        }
        if (errno != ENOENT || !follow_link(from, path))
            break;
    }
    file = posix::off_standard_streams(file);
    if (file < 0) {
        made_new = false;
        identify(no_file, name, identity);
        return no_file;
    }
    struct stat status;
    if (fstat(file, &status) != 0)
        return file;
    tell_open(file, status, identity);
    if constexpr (platform::transfers) {
        if (S_ISFIFO(status.st_mode) && posix::is_transfer_pipe(status)) {
            ::close(file);
            return no_file;
        }
    }
    return file;
}

bool empty_piece(File piece)
{
    // A pipe or a device has no end to move.
    return ftruncate(piece, 0) == 0 || (errno == EINVAL && posix::may_block(piece));
}

void remove_piece(const char* name, const Identity& made)
{
    // Only what the run made, where it made it, and only while it is a
    // regular file that holds nothing and is that file: a file that another
    // program has put in its place since stays. POSIX has no removal of a
    // file by its descriptor: what is left is the moment between this look
    // and the removal.
    int from;
    within_folder(name, from);
    struct stat status;
    if (fstatat(from, made_at, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != 0)
        return;
    Identity there;
    tell(status, there);
    if (same(there, made))
        unlinkat(from, made_at, 0);
}

int32_t read(File file, char* block, uint16_t count)
{
    for (;;) {
        if (input_blocks) {
            const int32_t waited = posix::wait_for(file, false);
            if (waited != 0)
                return waited;
        }
        // A read begins where the bytes taken end.
        if (input_position != input_offset) {
            if (lseek(file, input_offset, SEEK_SET) != input_offset)
                return read_failed;
            input_position = input_offset;
        }
        const ssize_t got = ::read(file, block, count);
        if (got > 0) {
            posix::input_taken(static_cast<int32_t>(got));
            input_position = input_offset;
            return static_cast<int32_t>(got);
        }
        if (got == 0)
            return posix::input_shrank(file) ? input_changed : 0;
        if (errno != EINTR)
            return read_failed;
    }
}

bool byte_ready(File input)
{
    if (input_blocks)
        return false;
    // A byte seen where the next one lies, since the last bytes were taken,
    // is there: the look after a transfer saw it.
    if (byte_seen_at == input_offset)
        return true;
    char byte;
    return pread(input, &byte, 1, input_offset) == 1;
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    return posix::write_all(file, bytes, count);
}

bool close(File file)
{
    return ::close(file) == 0;
}

void end_process(int status)
{
    _exit(status);
}

}  // namespace platform
