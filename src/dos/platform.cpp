// The platform on MS-DOS: file handles and the console through int 21h.
//
// The program is a tiny-model .COM (see src/dos/): CS = DS = ES = SS, so the
// low 16 bits of a pointer are its offset for DOS. Reads and writes go to
// DOS directly, with no buffer of our own: a write that DOS takes short is
// seen at once, and closing a piece only has DOS's own buffers to flush.
#include "platform.hpp"

namespace {

// Calls int 21h with AX, BX, CX and DX, and gives back AX and DX; true when
// DOS reports a failure (carry set, AX the error code). Every register goes
// through the asm as changed, so that the compiler assumes nothing kept.
inline bool dos(uint16_t& ax, uint16_t bx, uint16_t cx, uint16_t& dx)
{
    bool carry;
    // clang-format off
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx)
                 :
                 : "memory");
    // clang-format on
    return carry;
}

// The same when only the carry matters.
inline bool dos_fails(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0)
{
    return dos(ax, bx, cx, dx);
}

// The offset of a pointer in our one segment.
uint16_t offset_of(const void* pointer)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

uint16_t handle(platform::File file)
{
    return static_cast<uint16_t>(file);
}

// Asks DOS (60h, DS:SI in, ES:DI out) for the canonical form of `name`, its
// "truename": ".." resolved, the drive and the whole path filled in, letters
// in upper case. DOS has no links, so two names are the same file when their
// canonical forms are the same.
bool canonical_name(const char* name, unsigned char* out)
{
    bool carry;
    uint16_t ax = 0x6000;
    uint16_t si = offset_of(name);
    uint16_t di = offset_of(out);
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(ax), "+S"(si), "+D"(di) : : "memory");
    return !carry;
}

// Opens (3Dh) or creates (5Bh, only when it is missing) the file `name`.
[[gnu::noinline]] platform::File open_file(uint16_t function, const char* name)
{
    uint16_t ax = function;
    uint16_t dx = offset_of(name);
    if (dos(ax, 0, 0, dx))  // CX = 0: a created file has no attributes
        return platform::no_file;
    return ax;
}

// Writes through 40h: the bytes DOS took (fewer when the disk is full), or
// write_failed. A count of 0 is never passed to DOS, which would cut the file
// off at that point.
[[gnu::noinline]] int32_t put(uint16_t to, const char* bytes, uint16_t count)
{
    if (count == 0)
        return 0;
    uint16_t ax = 0x4000;
    uint16_t dx = offset_of(bytes);
    return dos(ax, to, count, dx) ? platform::write_failed : ax;
}

// 4202h: seeks to the end of `file` and gives where that is, the size; 0
// when DOS cannot seek it.
uint32_t end_of(platform::File file)
{
    uint16_t ax = 0x4202;
    uint16_t dx = 0;
    if (dos(ax, handle(file), 0, dx))
        return 0;
    return static_cast<uint32_t>(dx) << 16 | ax;
}

}  // namespace

namespace platform {

File open_input(const char* name)
{
    return open_file(0x3d00, name);  // read only
}

void identify(File, const char* name, Identity& identity)
{
    // The bytes after the name's end must be the same for the same name.
    identity = Identity{};
    identity.known = canonical_name(name, identity.bytes);
}

File create_piece(const char* name, bool& made_new, Identity& identity)
{
    // One program at a time: nothing changes between 5Bh, which makes a file
    // only where there is none, and 3D01h. A file made new is nothing else
    // of the run's, and no later name can lead to it: only one that was
    // there is looked at.
    File piece = open_file(0x5b00, name);
    made_new = piece != no_file;
    identity.known = false;
    if (!made_new) {
        piece = open_file(0x3d01, name);  // there already: opened write only, as it is
        identify(piece, name, identity);
    }
    return piece;
}

bool empty_piece(File piece)
{
    // A file that holds nothing, or a device, which has no end, needs no cut;
    // any other is cut off at its start by a write of no bytes there.
    if (end_of(piece) == 0)
        return true;
    uint16_t ax = 0x4000;
    uint16_t dx = 0;
    return !dos_fails(0x4200, handle(piece)) && !dos(ax, handle(piece), 0, dx);
}

void remove_piece(const char* name, const Identity&)
{
    // Nobody else can have put a file there since.
    dos_fails(0x4100, 0, 0, offset_of(name));
}

int64_t size_of(File file)
{
    // A character device (CON, AUX) seeks nowhere and gives 0, as an empty
    // file does: neither has a size to go by.
    const uint32_t size = end_of(file);
    if (size == 0)
        return unknown_size;
    dos_fails(0x4200, handle(file));
    return size;
}

int32_t read(File file, char* block, uint16_t count)
{
    uint16_t ax = 0x3f00;
    uint16_t dx = offset_of(block);
    if (dos(ax, handle(file), count, dx))
        return read_failed;
    return ax;
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    return put(handle(file), bytes, count);
}

bool close(File file)
{
    return !dos_fails(0x3e00, handle(file));
}

void write_error(const char* text, size_t length)
{
    // Each "\n" goes out as CR LF; the runs between go out as they are.
    const char* end = text + length;
    for (;;) {
        const char* p = text;
        while (p != end && *p != '\n')
            ++p;
        put(2, text, static_cast<uint16_t>(p - text));
        if (p == end)
            return;
        put(2, "\r\n", 2);
        text = p + 1;
    }
}

int poll_break()
{
    // 0Bh is where DOS acts on a pending Ctrl-C or Ctrl-Break; any other key
    // waiting (AL = FFh) is taken by 07h and dropped, one per poll.
    uint16_t ax = 0x0b00;
    uint16_t dx = 0;
    dos(ax, 0, 0, dx);
    if ((ax & 0xff) != 0)
        dos_fails(0x0700);
    return 0;
}

void end_process(int status)
{
    dos_fails(static_cast<uint16_t>(0x4c00 | (status & 0xff)));
    __builtin_unreachable();
}

void end_by_break(int)
{
    // Not reached: DOS's own break handling ends the program inside the poll.
    end_process(1);
}

}  // namespace platform
