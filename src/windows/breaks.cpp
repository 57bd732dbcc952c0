// Break requests on Windows (Ctrl-C, Ctrl-Break, the console being closed),
// held for the split loop's poll, and the end of the process.
#include "platform.hpp"
#include "windows/windows_platform.hpp"

namespace {

using windows_platform::state;

// A value that the handler's thread sets, read whole.
LONG now(LONG& value)
{
    return InterlockedCompareExchange(&value, 0, 0);
}

}  // namespace

namespace windows_platform {

BOOL WINAPI console_event(DWORD event)
{
    InterlockedIncrement(&state.handlers_begun);
    InterlockedCompareExchange(&state.break_request, static_cast<LONG>(event) + 1, 0);
    if (state.break_set != nullptr)
        SetEvent(state.break_set);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process once this returns: wait here for the
        // split loop to close its piece and end the process itself (the
        // system allows a few seconds).
        Sleep(INFINITE);
    }
    InterlockedIncrement(&state.handlers_done);
    return TRUE;
}

bool hold_break_requests()
{
    state.break_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state.break_set == nullptr)
        return false;
    // A caller that made the process ignore Ctrl-C keeps it ignored;
    // Ctrl-Break and the close of the console are always held.
    SetConsoleCtrlHandler(console_event, TRUE);
    return true;
}

HANDLE break_event()
{
    return state.break_set;
}

}  // namespace windows_platform

namespace platform {

int poll_break()
{
    // Standard input belongs to the caller: it is never read.
    return static_cast<int>(now(state.break_request));
}

void end_process(int status)
{
    ExitProcess(static_cast<UINT>(status));
}

void end_by_break(int)
{
    // Let a Ctrl-C or Ctrl-Break handler return before the process ends (a
    // close event's handler never does): under wine, a process that ended
    // while one was on its way out was at times killed instead of exiting
    // with its status.
    const LONG event = now(state.break_request) - 1;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        for (int wait = 0; wait < 1000 && now(state.handlers_done) < now(state.handlers_begun);
             ++wait)
            Sleep(1);
        Sleep(20);
    }
    // The exit status of a console program ended by a break, whichever
    // event asked.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace platform
