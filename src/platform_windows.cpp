// The platform on Windows: Win32 handles, UTF-8 names inside and UTF-16 at
// every system call, and break requests (Ctrl-C, Ctrl-Break, the console
// being closed) held for the split loop's poll.
//
// A File holds a HANDLE: kernel handles fit in 32 bits, and
// INVALID_HANDLE_VALUE is -1, which is no_file.
//
// Files are known by their identity, the volume's serial number and the
// file's index on it, so that the input under another spelling of case, a
// hard link or a path such as .\X.aa is still the input, and a piece is never
// opened for writing before it is known to be neither the input nor an
// earlier piece of the run. A piece must be a disk file: a name such as
// nul.aa or com1.aa opens a device, which would swallow or print the piece.
//
// The input is opened for overlapped reading, so that the wait for a slow
// input (a pipe) ends when a break request comes; a disk input is read at an
// offset kept here. Windows has no call that copies a range of one file into
// another, so a transfer is a read and a write through a buffer of a
// mebibyte of our own: under wine that took about 0.6 times as long as reads
// and writes of the block's 16 KiB.
#include "platform.hpp"

#include <windows.h>

namespace {

HANDLE handle_of(platform::File file)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
}

platform::File file_of(HANDLE handle)
{
    return static_cast<platform::File>(reinterpret_cast<intptr_t>(handle));
}

// --- Names ------------------------------------------------------------------

// The core's names are UTF-8 (the entry made them so from the UTF-16 that
// Windows gave); every UTF-8 byte is at most one UTF-16 unit.
wchar_t wide_name[platform::name_field];

// The name as Windows takes it, or nullptr when it is not valid UTF-8.
const wchar_t* wide(const char* name)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide_name,
                                           static_cast<int>(platform::name_field));
    return length > 0 ? wide_name : nullptr;
}

// The current piece was created by this run (not a file that was there).
bool piece_made_new = false;

// --- Identity ---------------------------------------------------------------

struct Identity {
    bool known = false;
    ULONGLONG volume = 0;
    BYTE index[16] = {};
};

bool same(const Identity& a, const Identity& b)
{
    if (!a.known || !b.known || a.volume != b.volume)
        return false;
    for (size_t i = 0; i < sizeof a.index; ++i) {
        if (a.index[i] != b.index[i])
            return false;
    }
    return true;
}

// The identity of an open disk file; not known for a device or a pipe.
Identity identity_of(HANDLE handle)
{
    Identity identity;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return identity;
    // The 128-bit index of ReFS where the system has it, the 64-bit one of
    // NTFS and FAT otherwise.
    FILE_ID_INFO id = {};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        identity.known = true;
        identity.volume = id.VolumeSerialNumber;
        static_assert(sizeof id.FileId.Identifier == sizeof identity.index, "a 128-bit index");
        for (size_t i = 0; i < sizeof identity.index; ++i)
            identity.index[i] = id.FileId.Identifier[i];
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(handle, &information))
        return identity;
    identity.known = true;
    identity.volume = information.dwVolumeSerialNumber;
    const ULONGLONG index =
        (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    for (size_t i = 0; i < 8; ++i)
        identity.index[i] = static_cast<BYTE>(index >> (8 * i));
    return identity;
}

// The identity of the file a name leads to, found without reading or writing
// it (no access asked, every kind of sharing allowed, a directory too).
Identity identity_of(const wchar_t* name)
{
    const HANDLE handle =
        CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Identity{};
    const Identity identity = identity_of(handle);
    CloseHandle(handle);
    return identity;
}

Identity input_identity;
Identity pieces[platform::most_pieces];  // what each piece's name leads to

// What `identity` is to the run, piece `number` asking: the input, an
// earlier piece, or not_ours.
int16_t clash_of(const Identity& identity, int16_t number)
{
    if (same(identity, input_identity))
        return platform::the_input;
    for (int16_t earlier = 0; earlier < number; ++earlier) {
        if (same(identity, pieces[earlier]))
            return earlier;
    }
    return platform::not_ours;
}

// --- Break requests ---------------------------------------------------------

// The request that the console control handler recorded, and an event that
// ends a wait for a slow input when it comes. The exit status of a console
// program ended by a break is the same for every event.
volatile LONG break_request = 0;
HANDLE break_event = nullptr;

// Handlers that have begun and that have returned, so that the process is not
// ended under a handler that is still on its way out.
volatile LONG handlers_begun = 0;
volatile LONG handlers_done = 0;

}  // namespace

// The console control handler; the tests call it as the system would, with
// the events that wine cannot send (Ctrl-Break, the close of the console).
namespace platform_windows {

BOOL WINAPI console_event(DWORD event);
char* utf8_of(const wchar_t* text);

BOOL WINAPI console_event(DWORD event)
{
    InterlockedIncrement(&handlers_begun);
    InterlockedCompareExchange(&break_request, static_cast<LONG>(event) + 1, 0);
    if (break_event != nullptr)
        SetEvent(break_event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process once this returns: wait here for the
        // split loop to close its piece and end the process itself (the
        // system allows a few seconds).
        Sleep(INFINITE);
    }
    InterlockedIncrement(&handlers_done);
    return TRUE;
}

// `text` as UTF-8 in memory of its own, or nullptr when there is no memory.
// A lone surrogate, which no UTF-8 spells, is written as the three bytes of
// its code unit: bytes that are not UTF-8, so that the platform refuses the
// name rather than open another file (a replacement character would name
// one).
char* utf8_of(const wchar_t* text)
{
    size_t units = 0;
    while (text[units] != L'\0')
        ++units;
    char* bytes = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, units * 3 + 1));
    if (bytes == nullptr)
        return nullptr;
    char* out = bytes;
    for (size_t k = 0; k < units; ++k) {
        unsigned long code = static_cast<unsigned short>(text[k]);
        const unsigned long next = static_cast<unsigned short>(text[k + 1]);
        if (code >= 0xD800 && code < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
            ++k;
        }
        if (code < 0x80) {
            *out++ = static_cast<char>(code);
        } else if (code < 0x800) {
            *out++ = static_cast<char>(0xC0 | code >> 6);
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out++ = static_cast<char>(0xE0 | code >> 12);
            *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | code >> 18);
            *out++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
            *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    *out = '\0';
    return bytes;
}

}  // namespace platform_windows

namespace {

// --- The input --------------------------------------------------------------

bool input_is_disk = false;  // read at an offset, and size known
ULONGLONG input_offset = 0;  // the next byte of a disk input to read
LONGLONG input_largest = 0;  // the largest size that the input has given
HANDLE read_event = nullptr;

// Reads at the input's offset and waits for the result; a slow input's wait
// ends early on a break request. Gives the count, 0 at the end, read_failed
// or interrupted.
int32_t read_input(HANDLE input, char* bytes, DWORD count)
{
    OVERLAPPED request = {};
    request.hEvent = read_event;
    if (input_is_disk) {
        request.Offset = static_cast<DWORD>(input_offset);
        request.OffsetHigh = static_cast<DWORD>(input_offset >> 32);
    }
    DWORD got = 0;
    if (!ReadFile(input, bytes, count, nullptr, &request)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
            return 0;
        if (error != ERROR_IO_PENDING)
            return platform::read_failed;
        if (!input_is_disk) {
            const HANDLE events[] = {read_event, break_event};
            const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woken == WAIT_OBJECT_0 + 1)
                CancelIoEx(input, &request);
        }
    }
    if (!GetOverlappedResult(input, &request, &got, TRUE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
            return 0;
        // Bytes that came before the cancel are kept; none came.
        if (error == ERROR_OPERATION_ABORTED)
            return platform::interrupted;
        return platform::read_failed;
    }
    input_offset += got;
    return static_cast<int32_t>(got);
}

// At the end of a disk input: 0, or input_changed when the file is now
// shorter than what was taken from it.
int32_t end_of_input(HANDLE input)
{
    // Shorter than what was read and than it has been: cut short under the
    // run. A file whose size never changes and is not what it holds (those
    // of /proc under wine give 0) is not.
    LARGE_INTEGER size = {};
    if (!input_is_disk || !GetFileSizeEx(input, &size))
        return 0;
    if (size.QuadPart > input_largest)
        input_largest = size.QuadPart;
    if (static_cast<ULONGLONG>(size.QuadPart) < input_offset && size.QuadPart < input_largest)
        return platform::input_changed;
    return 0;
}

// --- Writing ----------------------------------------------------------------

// Writes every byte, going on after a short count (wine takes one before it
// reports a full disk): the number of bytes the file took.
DWORD write_all(HANDLE file, const char* bytes, DWORD count)
{
    DWORD done = 0;
    while (done < count) {
        DWORD put = 0;
        if (!WriteFile(file, bytes + done, count - done, &put, nullptr) || put == 0)
            break;
        done += put;
    }
    return done;
}

// The mebibyte through which a transfer from a disk input goes; taken at the
// first transfer.
constexpr DWORD transfer_bound = DWORD{1} << 20;
char* relay = nullptr;

// --- The error stream -------------------------------------------------------

// Writes one line's worth of text, without its line end, to the console as
// UTF-16: the console shows the characters whatever its code page.
void write_console(HANDLE console, const char* text, size_t length)
{
    static wchar_t line[1024];
    while (length > 0) {
        // Cut at a character's first byte, never inside one.
        size_t take = length < 1000 ? length : 1000;
        while (take < length && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80)
            --take;
        if (take == 0)
            take = length < 1000 ? length : 1000;
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(take), line,
                                              static_cast<int>(sizeof line / sizeof line[0]));
        DWORD written = 0;
        if (units > 0)
            WriteConsoleW(console, line, static_cast<DWORD>(units), &written, nullptr);
        text += take;
        length -= take;
    }
}

void write_stream(HANDLE stream, bool console, const char* text, size_t length)
{
    if (console) {
        write_console(stream, text, length);
        return;
    }
    while (length > 0) {
        const DWORD count = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        const DWORD put = write_all(stream, text, count);
        if (put == 0)
            return;  // nowhere to report an error stream that fails
        text += put;
        length -= put;
    }
}

}  // namespace

namespace platform {

File open_input(const char* name)
{
    // A drive with no medium fails the open with a message here, not with a
    // box that waits for someone to press a key.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const wchar_t* wide_input = wide(name);
    if (wide_input == nullptr)
        return no_file;
    // Others may read the input while it is split, but not write to it.
    const HANDLE input = CreateFileW(wide_input, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return no_file;
    read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (read_event == nullptr || break_event == nullptr) {
        CloseHandle(input);
        return no_file;
    }
    input_is_disk = GetFileType(input) == FILE_TYPE_DISK;
    LARGE_INTEGER size = {};
    if (input_is_disk && GetFileSizeEx(input, &size))
        input_largest = size.QuadPart;
    input_identity = identity_of(input);
    // A caller that made the process ignore Ctrl-C keeps it ignored; Ctrl-Break
    // and the close of the console are always held.
    SetConsoleCtrlHandler(platform_windows::console_event, TRUE);
    return file_of(input);
}

int16_t identify(const char* name, int16_t number)
{
    const wchar_t* wide_piece = wide(name);
    pieces[number] = wide_piece == nullptr ? Identity{} : identity_of(wide_piece);
    return clash_of(pieces[number], number);
}

}  // namespace platform

namespace {

// Creates piece `number` (see create_piece), only new when it is made ahead.
platform::File make_piece(const char* name, int16_t number, bool ahead, int16_t& clash)
{
    using namespace platform;
    clash = not_ours;
    pieces[number] = Identity{};
    const wchar_t* wide_piece = wide(name);
    if (wide_piece == nullptr)
        return no_file;
    // A new file is nothing of the run's. Others may read a piece while it
    // is written.
    HANDLE piece = CreateFileW(wide_piece, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool created = piece != INVALID_HANDLE_VALUE;
    piece_made_new = created;
    if (!created) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            // Refused for what the name itself is (a directory, say), or a
            // path that does not lead anywhere: only the input may be behind it.
            clash = clash_of(identity_of(wide_piece), number);
            return no_file;
        }
        if (ahead) {
            clash = exists;  // made when its first byte has been read
            return no_file;
        }
        // An existing file: opened, not emptied, until it is known to be
        // neither the input nor an earlier piece.
        piece = CreateFileW(wide_piece, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (piece == INVALID_HANDLE_VALUE) {
            // The input, open without write sharing, is refused here.
            clash = clash_of(identity_of(wide_piece), number);
            return no_file;
        }
    }
    const Identity identity = identity_of(piece);
    if (!identity.known) {
        // Not a disk file: a device such as NUL or COM1 in a piece's place.
        CloseHandle(piece);
        return no_file;
    }
    clash = clash_of(identity, number);
    if (clash != not_ours) {
        CloseHandle(piece);
        return no_file;
    }
    if (!created) {
        LARGE_INTEGER start = {};
        if (!SetFilePointerEx(piece, start, nullptr, FILE_BEGIN) || !SetEndOfFile(piece)) {
            CloseHandle(piece);
            return no_file;
        }
    }
    pieces[number] = identity;
    return file_of(piece);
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
    WIN32_FILE_ATTRIBUTE_DATA data;
    const wchar_t* wide_piece = wide(name);
    if (piece_made_new && wide_piece != nullptr &&
        GetFileAttributesExW(wide_piece, GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0 &&
        data.nFileSizeLow == 0)
        DeleteFileW(wide_piece);
}

int64_t size_of(File file)
{
    LARGE_INTEGER size = {};
    if (GetFileType(handle_of(file)) != FILE_TYPE_DISK || !GetFileSizeEx(handle_of(file), &size))
        return unknown_size;
    return static_cast<int64_t>(size.QuadPart);
}

int32_t read(File file, char* block, uint16_t count)
{
    const int32_t got = read_input(handle_of(file), block, count);
    return got == 0 ? end_of_input(handle_of(file)) : got;
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    // A piece is always a disk file, which never keeps a writer waiting.
    return write_all(handle_of(file), bytes, count) == count ? count : write_failed;
}

int32_t transfer(File input, File piece, int32_t most)
{
    if (!input_is_disk)
        return transfer_refused;  // the block's read waits for a slow input
    if (relay == nullptr) {
        relay = static_cast<char*>(
            VirtualAlloc(nullptr, transfer_bound, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (relay == nullptr)
            return transfer_refused;  // the block reads and writes instead
    }
    const DWORD count =
        static_cast<DWORD>(most) < transfer_bound ? static_cast<DWORD>(most) : transfer_bound;
    const int32_t got = read_input(handle_of(input), relay, count);
    if (got <= 0)
        return got == 0 ? end_of_input(handle_of(input)) : got;
    const DWORD put = write_all(handle_of(piece), relay, static_cast<DWORD>(got));
    if (put < static_cast<DWORD>(got)) {
        // The input stands just after the last byte the piece holds.
        input_offset -= static_cast<DWORD>(got) - put;
        return write_failed;
    }
    return got;
}

bool close(File file)
{
    return CloseHandle(handle_of(file)) != 0;
}

void write_error(const char* text, size_t length)
{
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    const bool console = GetConsoleMode(stream, &mode) != 0;
    // "\n" goes out as CR LF.
    while (length > 0) {
        size_t line = 0;
        while (line < length && text[line] != '\n')
            ++line;
        write_stream(stream, console, text, line);
        if (line == length)
            return;
        write_stream(stream, console, "\r\n", 2);
        text += line + 1;
        length -= line + 1;
    }
}

int poll_console()
{
    // The console itself is never read: standard input belongs to the caller.
    return static_cast<int>(break_request);
}

void end_process(int status)
{
    ExitProcess(static_cast<UINT>(status));
}

void end_by_break(int request)
{
    (void)request;
    // Let a Ctrl-C or Ctrl-Break handler return before the process ends (a
    // close event's handler never does): under wine, a process that ended
    // while one was on its way out was at times killed instead of exiting
    // with its status.
    const LONG event = break_request - 1;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        for (int wait = 0; wait < 1000 && handlers_done < handlers_begun; ++wait)
            Sleep(1);
        Sleep(20);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace platform
