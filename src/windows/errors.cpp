// The error stream on Windows: UTF-16 to a console, so that it shows the
// characters whatever its code page; the UTF-8 bytes as they are to a file or
// a pipe. "\n" goes out as CR LF.
#include "platform.hpp"
#include "windows/windows_platform.hpp"

namespace {

// Writes every byte, going on after a short count; stops when the stream
// takes no more (nowhere to report an error stream that fails).
void write_bytes(HANDLE stream, const char* text, size_t length)
{
    while (length > 0) {
        const DWORD count = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        DWORD put = 0;
        if (!WriteFile(stream, text, count, &put, nullptr) || put == 0)
            return;
        text += put;
        length -= put;
    }
}

// Writes text to a console as UTF-16, cut at a character's first byte, never
// inside one. False when the console refused the first of it: then it is no
// console after all, and nothing was written.
bool write_console(HANDLE console, const char* text, size_t length)
{
    static wchar_t line[1024];
    bool first = true;
    while (length > 0) {
        size_t take = length < 1000 ? length : 1000;
        while (take < length && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80)
            --take;
        if (take == 0)
            take = length < 1000 ? length : 1000;
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(take), line,
                                              static_cast<int>(sizeof line / sizeof line[0]));
        DWORD written = 0;
        if (units > 0 &&
            !WriteConsoleW(console, line, static_cast<DWORD>(units), &written, nullptr) && first)
            return false;
        first = false;
        text += take;
        length -= take;
    }
    return true;
}

void write_text(HANDLE stream, bool& console, const char* text, size_t length)
{
    if (console && write_console(stream, text, length))
        return;
    console = false;
    write_bytes(stream, text, length);
}

}  // namespace

namespace platform {

void write_error(const char* text, size_t length)
{
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return;
    // A console opened for writing only (2>CON, as batch files do) answers
    // no mode, yet is a character device that takes UTF-16; another device
    // (NUL) refuses it and gets the bytes.
    DWORD mode = 0;
    bool console = GetConsoleMode(stream, &mode) != 0 || GetFileType(stream) == FILE_TYPE_CHAR;
    while (length > 0) {
        size_t line = 0;
        while (line < length && text[line] != '\n')
            ++line;
        write_text(stream, console, text, line);
        if (line == length)
            return;
        write_text(stream, console, "\r\n", 2);
        text += line + 1;
        length -= line + 1;
    }
}

}  // namespace platform
