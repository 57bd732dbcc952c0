// What the files of the Windows platform share among themselves, and what
// the entry and the platform's own tests use of them; the core never
// includes this.
#ifndef CARVEX_WINDOWS_PLATFORM_HPP
#define CARVEX_WINDOWS_PLATFORM_HPP

#include <windows.h>

#include "platform.hpp"

namespace windows_platform {

// Everything the Windows platform holds between calls, in one place: the
// input's, the break requests', and the field of the last name turned into
// UTF-16. A test starts from `state = State{}`.
struct State {
    // The input.
    bool input_is_disk = false;       // read at an offset, and size known
    ULONGLONG input_offset = 0;       // the next byte of a disk input to read
    LONGLONG input_opened_size = 0;   // its size when it was opened
    HANDLE read_event = nullptr;      // the event of the input's reads
    char* transfer_buffer = nullptr;  // a transfer's mebibyte, taken at the first

    // Break requests, which the console control handler's thread sets: only
    // through the Interlocked functions. The request (its event plus one),
    // an event that ends a wait for a slow input when it comes, and the
    // handlers that have begun and that have returned, so that the process
    // is not ended under a handler that is still on its way out.
    LONG break_request = 0;
    HANDLE break_set = nullptr;
    LONG handlers_begun = 0;
    LONG handlers_done = 0;

    // Every UTF-8 byte is at most one UTF-16 unit.
    wchar_t wide_name[platform::name_field] = {};
};
extern State state;

// ---- names.cpp ----

// `text` as UTF-8 in memory of its own, or nullptr when there is no memory.
char* utf8_of(const wchar_t* text);

// A name of the core's (UTF-8) as Windows takes it, in a field of the
// platform's that the next call reuses; nullptr when it is not UTF-8.
const wchar_t* wide(const char* name);

// ---- breaks.cpp ----

// From here on a break request is held for poll_break: the console control
// handler records it and sets the event that ends a wait for a slow input.
bool hold_break_requests();
HANDLE break_event();

// The console control handler; the tests call it as the system would, with
// the events that wine cannot send (Ctrl-Break, the close of the console).
BOOL WINAPI console_event(DWORD event);

}  // namespace windows_platform

#endif
