// Files on Windows: Win32 handles, and transfers through a buffer of our own.
//
// A file's identity is the file's index on its volume and the volume's serial number,
// so that the input under another spelling of case, a hard link or a path
// such as .\X.aa is still the input. A piece must be a disk file: a name
// such as nul.aa or com1.aa opens a device, which would swallow or print the
// piece.
//
// The input is opened for overlapped reading, so that the wait for a slow
// input (a pipe) ends when a break request comes; a disk input is read at an
// offset kept here. Windows has no call that copies a range of one file into
// another, so a transfer is a read and a write through a buffer of a
// mebibyte of our own (see doc/performance.md).
#include "platform.hpp"
#include "windows/windows_platform.hpp"

namespace windows_platform {

State state;

}  // namespace windows_platform

namespace {

using windows_platform::state;
using windows_platform::wide;

// The identity of an open disk file; not known for a device or a pipe.
platform::Identity identity_of(HANDLE handle)
{
    platform::Identity identity = {};
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return identity;
    // The 128-bit index of ReFS where the system has it, the 64-bit one of
    // NTFS and FAT otherwise.
    FILE_ID_INFO id = {};
    ULONGLONG volume = 0;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        volume = id.VolumeSerialNumber;
        CopyMemory(identity.bytes, &id.FileId, sizeof id.FileId);
    } else {
        BY_HANDLE_FILE_INFORMATION information = {};
        if (!GetFileInformationByHandle(handle, &information))
            return identity;
        volume = information.dwVolumeSerialNumber;
        const ULONGLONG index =
            (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
        CopyMemory(identity.bytes, &index, sizeof index);
    }
    static_assert(sizeof identity.bytes == sizeof(FILE_ID_128) + sizeof volume, "index, volume");
    CopyMemory(identity.bytes + sizeof(FILE_ID_128), &volume, sizeof volume);
    identity.known = true;
    return identity;
}

// ---- The input ----

// Reads at the input's offset and waits for the result; a slow input's wait
// ends early on a break request. Gives the count, 0 at the end, read_failed
// or interrupted.
int32_t read_input(HANDLE input, char* bytes, DWORD count)
{
    OVERLAPPED request = {};
    request.hEvent = state.read_event;
    if (state.input_is_disk) {
        request.Offset = static_cast<DWORD>(state.input_offset);
        request.OffsetHigh = static_cast<DWORD>(state.input_offset >> 32);
    }
    DWORD got = 0;
    if (!ReadFile(input, bytes, count, nullptr, &request)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
            return 0;
        if (error != ERROR_IO_PENDING)
            return platform::read_failed;
        if (!state.input_is_disk) {
            const HANDLE events[] = {state.read_event, windows_platform::break_event()};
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
    state.input_offset += got;
    return static_cast<int32_t>(got);
}

// At the end of a disk input: 0, or input_changed when the file is now
// shorter than what was taken from it: cut short under the run. A file that
// gave a size of 0 when it was opened (those of /proc under wine, whatever
// they hold) counts only once that has changed.
int32_t end_of_input(HANDLE input)
{
    LARGE_INTEGER size = {};
    if (!state.input_is_disk || !GetFileSizeEx(input, &size))
        return 0;
    if (static_cast<ULONGLONG>(size.QuadPart) < state.input_offset &&
        (state.input_opened_size > 0 || size.QuadPart != state.input_opened_size))
        return platform::input_changed;
    return 0;
}

// ---- Writing ----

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

// The mebibyte through which a transfer from a disk input goes.
constexpr DWORD transfer_bound = DWORD{1} << 20;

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
    state.read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state.read_event == nullptr || !windows_platform::hold_break_requests()) {
        CloseHandle(input);
        return no_file;
    }
    state.input_is_disk = GetFileType(input) == FILE_TYPE_DISK;
    LARGE_INTEGER size = {};
    if (state.input_is_disk && GetFileSizeEx(input, &size))
        state.input_opened_size = size.QuadPart;
    return input;
}

void identify(File file, const char* name, Identity& identity)
{
    if (file != no_file) {
        identity = identity_of(file);
        return;
    }
    // Found without reading or writing the file: no access asked, every
    // kind of sharing allowed, a directory too.
    identity = Identity{};
    const wchar_t* wide_name = wide(name);
    const HANDLE handle =
        wide_name == nullptr
            ? INVALID_HANDLE_VALUE
            : CreateFileW(wide_name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        identity = identity_of(handle);
        CloseHandle(handle);
    }
}

int64_t size_of(File file)
{
    LARGE_INTEGER size = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size))
        return unknown_size;
    return static_cast<int64_t>(size.QuadPart);
}

File create_piece(const char* name, bool& made_new, Identity& identity)
{
    made_new = false;
    identity = Identity{};
    const wchar_t* wide_piece = wide(name);
    if (wide_piece == nullptr)
        return no_file;
    // One call that either makes the file or opens the one there, and says
    // which: ERROR_ALREADY_EXISTS when it opened one, 0 when it made it (at
    // the end of the links of the name, where they lead to nothing). Others
    // may read a piece while it is written. The input, open without write
    // sharing, is refused here.
    const HANDLE piece = CreateFileW(wide_piece, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (piece == INVALID_HANDLE_VALUE) {
        identify(no_file, name, identity);
        return no_file;
    }
    made_new = GetLastError() == ERROR_SUCCESS;
    identity = identity_of(piece);
    if (GetFileType(piece) != FILE_TYPE_DISK) {
        CloseHandle(piece);
        return no_file;
    }
    return piece;
}

bool empty_piece(File piece)
{
    LARGE_INTEGER start = {};
    return SetFilePointerEx(piece, start, nullptr, FILE_BEGIN) && SetEndOfFile(piece);
}

void remove_piece(const char* name, const Identity& made)
{
    // The file that the name leads to now, through its links, removed
    // through the handle that it was told by: only while it is the file the
    // run made and holds nothing.
    const wchar_t* wide_piece = wide(name);
    if (wide_piece == nullptr)
        return;
    const HANDLE piece = CreateFileW(wide_piece, DELETE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (piece == INVALID_HANDLE_VALUE)
        return;
    const Identity there = identity_of(piece);
    LARGE_INTEGER size = {};
    FILE_DISPOSITION_INFO remove = {};
    remove.DeleteFile = TRUE;
    if (same(there, made) && GetFileSizeEx(piece, &size) && size.QuadPart == 0)
        SetFileInformationByHandle(piece, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(piece);
}

int32_t read(File file, char* block, uint16_t count)
{
    const int32_t got = read_input(file, block, count);
    return got == 0 ? end_of_input(file) : got;
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    // A piece is always a disk file, which never keeps a writer waiting.
    const DWORD put = write_all(file, bytes, count);
    return put > 0 ? static_cast<int32_t>(put) : write_failed;
}

bool byte_ready(File input)
{
    if (!state.input_is_disk)
        return false;
    char byte;
    const ULONGLONG next = state.input_offset;
    const int32_t got = read_input(input, &byte, 1);
    state.input_offset = next;
    return got == 1;
}

int32_t transfer(File input, File piece, int32_t most)
{
    if (!state.input_is_disk)
        return transfer_refused;  // the block's read waits for a slow input
    if (state.transfer_buffer == nullptr) {
        state.transfer_buffer = static_cast<char*>(
            VirtualAlloc(nullptr, transfer_bound, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (state.transfer_buffer == nullptr)
            return transfer_refused;  // the block reads and writes instead
    }
    const DWORD count =
        static_cast<DWORD>(most) < transfer_bound ? static_cast<DWORD>(most) : transfer_bound;
    const int32_t got = read_input(input, state.transfer_buffer, count);
    if (got <= 0)
        return got == 0 ? end_of_input(input) : got;
    const DWORD put = write_all(piece, state.transfer_buffer, static_cast<DWORD>(got));
    if (put < static_cast<DWORD>(got)) {
        // The input stands just after the last byte the piece holds; the
        // next transfer meets the full disk.
        state.input_offset -= static_cast<DWORD>(got) - put;
        return put > 0 ? static_cast<int32_t>(put) : write_failed;
    }
    return got;
}

bool close(File file)
{
    return CloseHandle(file) != 0;
}

}  // namespace platform
