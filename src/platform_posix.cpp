// The platform on Linux and other POSIX systems: plain file descriptors, and
// break requests (SIGINT, SIGTERM, SIGHUP) held for the split loop's poll.
//
// A break signal only sets a flag, which the poll reads. The program never
// blocks on a file with the signals let in and the flag unread: an input or
// a piece that may block (a pipe, a FIFO, a terminal) is waited for with
// ppoll, which lets the signals in only while it waits, after the flag was
// read with them held. A piece that may block is written without blocking.
//
// On Linux the kernel moves the bytes from a regular file by itself, in
// transfers of at most a mebibyte, so that the split loop polls again within
// a few milliseconds at most (half of one, typically). A piece of at most
// 64 KiB goes in one copy_file_range; a longer one is spliced through a pipe
// of our own of one mebibyte: copy_file_range within ext4 or tmpfs runs
// through a kernel pipe of 16 pages, and into pieces of the default size on
// ext4 that took half as long again as a plain copy of the file, where rounds
// of a mebibyte (larger writes, larger folios) keep pace with it. A way that
// the system refuses is not asked again in this run; when both are refused,
// and always for an input or a piece that may block, the split loop's block
// moves the bytes, and its read and write tell exactly which side failed.
// Built with CARVEX_PORTABLE_POSIX (or on another system), the program uses
// POSIX calls alone and moves every byte through the block.
#include "platform.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(CARVEX_PORTABLE_POSIX)
#define CARVEX_LINUX 1
#include <poll.h>
#else
#define CARVEX_LINUX 0
#endif

namespace {

// ---- The input and the pieces ----

int input_file = -1;
struct stat input_status;
bool input_may_block = false;  // a pipe, a FIFO, a terminal: not a regular file
int64_t input_taken = 0;       // bytes read or moved from the input so far
bool piece_may_block = false;  // the current piece is not a regular file
bool piece_made_new = false;   // the current piece was created by this run
int64_t piece_held = 0;        // bytes that the current piece holds
bool byte_promised = false;    // the input showed the current piece's first byte
mode_t piece_mode = 0600;      // the mode of a new piece, before the umask

// The file that each piece name stood for when it was last looked at, or the
// piece made under it: a later name that is the same file is refused. A
// piece made new (O_EXCL) is looked at only when a later name exists, the one
// way that a name can then lead to it (a link made before the run).
struct Identity {
    dev_t device;
    ino_t inode;
    bool known;
    bool made_new;  // created by this run, its identity not read yet
};
Identity pieces[platform::most_pieces];

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void remember(int16_t number, const struct stat& status)
{
    pieces[number] = {status.st_dev, status.st_ino, true, false};
}

// Piece names end in two letters that count aa, ab, ... (see platform.hpp):
// the name of piece `number` is `name` with its own two letters changed.
void name_other_piece(const char* name, int16_t number, char* other)
{
    const size_t length = strlen(name);
    memcpy(other, name, length + 1);
    other[length - 2] = static_cast<char>('a' + number / 26);
    other[length - 1] = static_cast<char>('a' + number % 26);
}

// Every piece of a run lies in one folder, the one the base name names: it is
// opened once and each piece is made relative to it, so that a long path is
// not walked again for every piece, and a link in the path that changes
// during the run does not move the pieces elsewhere. A folder that cannot be
// opened (no descriptor left) is walked through each time instead.
// A folder that may only be searched (mode 0311) is held as well as one that
// may be read, where the system can.
#ifdef O_PATH
constexpr int folder_access = O_PATH;
#else
constexpr int folder_access = O_RDONLY;
#endif
char folder_path[platform::name_field];
size_t folder_length = 0;  // of folder_path, its last "/" included; 0: none yet
int folder = AT_FDCWD;

// The descriptor to go from and the name relative to it.
const char* within_folder(const char* name, int& from)
{
    const char* slash = strrchr(name, '/');
    from = AT_FDCWD;
    if (slash == nullptr)
        return name;
    const size_t length = static_cast<size_t>(slash - name) + 1;
    if (folder_length != length || memcmp(folder_path, name, length) != 0) {
        if (folder != AT_FDCWD)
            ::close(folder);
        memcpy(folder_path, name, length);
        folder_path[length] = '\0';
        folder_length = length;
        folder = ::open(folder_path, folder_access | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            folder = AT_FDCWD;
    }
    if (folder == AT_FDCWD)
        return name;
    from = folder;
    return slash + 1;
}

// Gives up the folder's descriptor, when a piece needs it.
bool let_go_of_folder()
{
    if (folder == AT_FDCWD)
        return false;
    ::close(folder);
    folder = AT_FDCWD;
    return true;
}

// True when the input, a regular file, is now shorter than what was taken
// from it and than it has been: it was cut short while the run went on. The
// files of the kernel's own file systems give a size that is not what they
// hold (0 in /proc, a page in /sys) and never change it, so they never count
// as cut short.
off_t input_largest = 0;  // the largest size that the input has given

// True when the input holds a byte beyond what was taken from it.
bool input_holds_next_byte()
{
    char next;
    return pread(input_file, &next, 1, input_taken) == 1;
}

bool input_shrank()
{
    struct stat status;
    if (!S_ISREG(input_status.st_mode) || fstat(input_file, &status) != 0)
        return false;
    if (status.st_size > input_largest)
        input_largest = status.st_size;
    return status.st_size < input_taken && status.st_size < input_largest;
}

// What a file found under piece `number`'s name (`leaf` from `from`) is: the
// input, an earlier piece, or not_ours; then it is remembered as that
// piece's.
int16_t clash_of(int from, const char* leaf, const struct stat& status, int16_t number)
{
    if (same_file(status, input_status))
        return platform::the_input;
    for (int16_t earlier = 0; earlier < number; ++earlier) {
        Identity& piece = pieces[earlier];
        if (piece.made_new) {
            static char other[platform::name_field];
            name_other_piece(leaf, earlier, other);
            struct stat made;
            if (fstatat(from, other, &made, 0) == 0)
                remember(earlier, made);
            else
                piece = {};
        }
        if (piece.known && piece.inode == status.st_ino && piece.device == status.st_dev)
            return earlier;
    }
    remember(number, status);
    return platform::not_ours;
}

// What the file of piece `number`'s name (`leaf` from `from`) is now, looked
// up: see clash_of.
int16_t look_up(int from, const char* leaf, int16_t number)
{
    struct stat status;
    if (fstatat(from, leaf, &status, 0) != 0)
        return platform::not_ours;
    return clash_of(from, leaf, status, number);
}

// Before the first piece, the folder is read once (when it is not too large
// to be read faster than the names are looked up one by one): a piece name
// whose two last letters end no name in it cannot be a file, whatever case
// the file system folds, and is not looked up.
constexpr int most_listed = 4096;
bool listing_tried = false;
bool listed = false;
bool ending_listed[platform::most_pieces];

int lower_case(char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// The piece number that the two last letters of a name stand for, or -1.
int ending_of(const char* name, size_t length)
{
    const int first = lower_case(name[length - 2]) - 'a';
    const int second = lower_case(name[length - 1]) - 'a';
    if (first < 0 || first >= 26 || second < 0 || second >= 26)
        return -1;
    return first * 26 + second;
}

void list_folder(int from)
{
    const int descriptor = openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    DIR* entries = fdopendir(descriptor);
    if (entries == nullptr) {
        ::close(descriptor);
        return;
    }
    int count = 0;
    bool plain = true;
    while (const struct dirent* entry = readdir(entries)) {
        const char* name = entry->d_name;
        const size_t length = strlen(name);
        if (++count > most_listed)
            plain = false;
        if (!plain)
            break;
        if (length < 2)
            continue;
        // A letter outside ASCII near the end may fold into one inside it.
        for (size_t k = length >= 4 ? length - 4 : 0; k < length; ++k)
            plain = plain && static_cast<unsigned char>(name[k]) < 0x80;
        const int ending = ending_of(name, length);
        if (ending >= 0)
            ending_listed[ending] = true;
    }
    closedir(entries);
    listed = plain;
}

// ---- Break requests ----

volatile sig_atomic_t break_request = 0;
const int break_signals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t held;  // the break signals that this run records

void note_break(int signal_number)
{
    break_request = signal_number;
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
void record_break_signals()
{
    ignore_signal(SIGXFSZ);
    ignore_signal(SIGPIPE);
    sigemptyset(&held);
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
        sigaddset(&held, signal_number);
    }
}

// Waits until `file` is ready for reading or for writing: 0, interrupted
// (a break request, recorded before or during the wait), or read_failed.
int32_t wait_for(int file, bool writing)
{
    sigset_t open_mask;
    sigprocmask(SIG_BLOCK, &held, &open_mask);
    int ready = -1;
    int error = EINTR;
    // Another signal (a stop and a continue) ends a wait without a request.
    while (ready < 0 && error == EINTR && break_request == 0) {
#if CARVEX_LINUX
        struct pollfd wanted = {file, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        ready = ppoll(&wanted, 1, nullptr, &open_mask);
#else
        fd_set files;
        FD_ZERO(&files);
        FD_SET(file, &files);
        ready = pselect(file + 1, writing ? nullptr : &files, writing ? &files : nullptr, nullptr,
                        nullptr, &open_mask);
#endif
        error = errno;
    }
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    if (break_request != 0)
        return platform::interrupted;
    return ready < 0 ? platform::read_failed : 0;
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

// Writes every byte, going on after a short write: `count`, write_failed, or
// interrupted when a break request came while the file would take no more (a
// slow piece that is full; an error stream that blocks).
int32_t write_all(int file, const char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(file, bytes + done, count - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int32_t waited = wait_for(file, true);
            if (waited != 0)
                return waited == platform::interrupted ? waited : platform::write_failed;
        } else if (put < 0 && errno == EINTR) {
            if (break_request != 0)
                return platform::interrupted;
        } else {
            return platform::write_failed;
        }
    }
    return static_cast<int32_t>(count);
}

// ---- Moving bytes inside the kernel ----

#if CARVEX_LINUX

// The most bytes of one transfer, and the size asked for the pipe: a transfer
// runs to its end, so this bounds the wait for the next poll.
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

// One transfer by the first way that the system takes.
int32_t move_inside(platform::File input, platform::File piece, size_t count)
{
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
            return platform::transfer_refused;
        }
        // No byte: the end of the input, or a file whose size the system
        // does not know (some of /proc); the block's read tells which.
        if (moved == 0) {
            copy_refused = pipe_refused = true;
            return platform::transfer_refused;
        }
        return moved;
    }
}

#endif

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
    input_file = file;
    input_largest = input_status.st_size;
    input_may_block = !S_ISREG(input_status.st_mode) && !S_ISBLK(input_status.st_mode);
    // A piece is the owner's to read and write, and the group's and others'
    // only as far as the input is theirs (the umask then takes its share).
    piece_mode =
        S_IRUSR | S_IWUSR | (input_status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH));
    record_break_signals();
    return file;
}

int16_t identify(const char* name, int16_t number)
{
    int from;
    const char* leaf = within_folder(name, from);
    pieces[number] = {};
    if (!listing_tried) {
        listing_tried = true;
        if (strchr(leaf, '/') == nullptr)  // else the folder is not `from`
            list_folder(from);
    }
    if (listed && !ending_listed[ending_of(leaf, strlen(leaf))])
        return not_ours;
    return look_up(from, leaf, number);
}

}  // namespace platform

namespace {

// Creates piece `number` (see create_piece), only new when it is made ahead.
platform::File make_piece(const char* name, int16_t number, bool ahead, int16_t& clash)
{
    using namespace platform;
    clash = not_ours;
    int from;
    const char* leaf = within_folder(name, from);
    // A file made here and now can be nothing else of this run. A name seen
    // to exist before the first piece is not tried that way.
    int file = -1;
    if (!pieces[number].known) {
        file = openat(from, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, piece_mode);
        if (file < 0 && errno == EMFILE && let_go_of_folder())
            return make_piece(name, number, ahead, clash);
        if (file >= 0) {
            piece_may_block = false;
            piece_made_new = true;
            piece_held = 0;
            byte_promised = false;
            pieces[number] = {0, 0, false, true};
            return file;
        }
        if (errno != EEXIST)
            return no_file;
    }
    piece_made_new = false;

    // The name exists. Open what it is, without emptying it and without
    // waiting for the reader of a FIFO, and look at it before anything is
    // written. A dangling link makes its target, as a redirection would,
    // but not for a piece made ahead of its byte.
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | (ahead ? 0 : O_CREAT);
    file = openat(from, leaf, flags, piece_mode);
    if (file < 0) {
        if (errno == EMFILE && let_go_of_folder())
            return make_piece(name, number, ahead, clash);
        if (ahead)
            clash = exists;  // made, or refused, once its byte has been read
        else if (look_up(from, leaf, number) == the_input)
            clash = the_input;  // a read-only input under a piece's name
        return no_file;
    }
    struct stat status;
    if (fstat(file, &status) != 0) {
        ::close(file);
        return no_file;
    }
    clash = clash_of(from, leaf, status, number);
    if (clash != not_ours) {
        ::close(file);
        return no_file;
    }
    piece_may_block = !S_ISREG(status.st_mode);
    // A file of the user's is emptied ahead of its piece's byte only once the
    // input shows that byte: an input cut short meanwhile leaves it alone.
    // Should the byte be gone after all, the run ends as for any input cut
    // short under it.
    if (ahead && (piece_may_block || !input_holds_next_byte())) {
        ::close(file);
        clash = exists;
        return no_file;
    }
    if (!piece_may_block && ftruncate(file, 0) != 0) {
        ::close(file);
        return no_file;
    }
    piece_held = 0;
    byte_promised = ahead;
    return file;
}

}  // namespace

namespace platform {

File create_piece(const char* name, int16_t number, int16_t& clash)
{
    return make_piece(name, number, false, clash);
}

File create_piece_ahead(const char* name, int16_t number, int16_t& clash)
{
    return make_piece(name, number, true, clash);
}

void remove_piece(const char* name)
{
    // Only a file that this run made new, and that holds nothing.
    if (!piece_made_new)
        return;
    int from;
    const char* leaf = within_folder(name, from);
    struct stat status;
    if (fstatat(from, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_size == 0)
        unlinkat(from, leaf, 0);
}

int64_t size_of(File file)
{
    struct stat status;
    if (fstat(file, &status) != 0)
        return unknown_size;
    if (S_ISREG(status.st_mode)) {
        // A size counts only when its last byte is there: a file of /proc or
        // /sys gives 0 or a page, whatever it holds.
        char last;
        if (status.st_size > 0 && pread(file, &last, 1, status.st_size - 1) == 1)
            return static_cast<int64_t>(status.st_size);
        return unknown_size;
    }
    if (S_ISBLK(status.st_mode)) {
        // A disk's size is where its end lies.
        const off_t end = lseek(file, 0, SEEK_END);
        if (end < 0 || lseek(file, 0, SEEK_SET) != 0)
            return unknown_size;
        return static_cast<int64_t>(end);
    }
    return unknown_size;
}

int32_t read(File file, char* block, uint16_t count)
{
    for (;;) {
        if (input_may_block) {
            const int32_t waited = wait_for(file, false);
            if (waited != 0)
                return waited;
        }
        const ssize_t got = ::read(file, block, count);
        if (got > 0) {
            input_taken += got;
            return static_cast<int32_t>(got);
        }
        if (got == 0)  // the end; or a byte that the input showed has gone
            return input_shrank() || byte_promised ? input_changed : 0;
        if (errno != EINTR)
            return read_failed;
    }
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    const int32_t put = write_all(file, bytes, count);
    if (put > 0) {
        piece_held += put;
        byte_promised = false;
    }
    return put;
}

int32_t transfer(File input, File piece, int32_t most)
{
#if CARVEX_LINUX
    // A transfer would wait on a slow file with nothing to end the wait.
    if (input_may_block || piece_may_block)
        return transfer_refused;
    size_t count = static_cast<size_t>(most);
    if (count > transfer_bound)
        count = transfer_bound;
    const int32_t moved = move_inside(input, piece, count);
    if (moved > 0) {
        input_taken += moved;
        // The kernel moves pages of the input, not copies: should the input
        // have been cut short meanwhile, what was moved may be zeros, and the
        // piece is cut back to what it held before.
        if (input_shrank()) {
            if (ftruncate(piece, piece_held) != 0)
                return write_failed;
            return input_changed;
        }
        piece_held += moved;
        byte_promised = false;
    } else if (moved == transfer_refused && byte_promised && !input_holds_next_byte()) {
        return input_changed;  // the first byte that the input showed has gone
    }
    return moved;
#else
    (void)input;
    (void)piece;
    (void)most;
    return transfer_refused;
#endif
}

bool close(File file)
{
    return ::close(file) == 0;
}

void write_error(const char* text, size_t length)
{
    // A reader of the error stream that has gone must not end the program
    // with a signal in place of its status.
    ignore_signal(SIGPIPE);
    // Nowhere to report an error stream that fails; one that blocks must not
    // keep a break request waiting.
    if (write_all(2, text, length) == interrupted)
        end_by_break(break_request);
}

int poll_console()
{
    // The console itself is never read: standard input belongs to the caller.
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
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, request);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(request);
    _exit(128 + request);
}

}  // namespace platform
