// What the files of the Windows platform share among themselves, and what
// the entry and the platform's own tests use of them; the core never
// includes this.
#ifndef CARVEX_WINDOWS_PLATFORM_HPP
#define CARVEX_WINDOWS_PLATFORM_HPP

#include <windows.h>

namespace windows_platform {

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
