// launch: runs a Windows program and records the whole 32-bit exit status,
// which wine cuts to its low 8 bits on the way out to Linux (0xC000013A, the
// status of a console program ended by Ctrl-C, comes out as 58).
//
//   launch.exe STATUS-FILE PROGRAM [ARGUMENT...]
//
// The program gets the launcher's standard streams and its arguments quoted
// as the C runtime takes them apart again. Once it has ended, STATUS-FILE
// holds its exit status as eight hexadecimal digits, and the launcher ends
// with the same status.
#include <windows.h>

#include <string>

namespace {

// Appends `argument` quoted so that the runtime's command-line parser gives
// it back unchanged: backslashes count only before a quote.
void append_quoted(std::wstring& line, const std::wstring& argument)
{
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

[[noreturn]] void fail(const char* what)
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    const std::string text = std::string("launch: ") + what + " failed, error " +
                             std::to_string(GetLastError()) + "\r\n";
    WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ExitProcess(255);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        SetLastError(0);
        fail("usage: launch STATUS-FILE PROGRAM [ARGUMENT...];");
    }
    std::wstring line;
    for (int i = 2; i < argc; ++i)
        append_quoted(line, argv[i]);

    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(argv[2], &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &start, &process);
    if (!started)
        fail("CreateProcess");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    if (!GetExitCodeProcess(process.hProcess, &status))
        fail("GetExitCodeProcess");

    const char hex[] = "0123456789ABCDEF";
    char text[9];
    for (int i = 0; i < 8; ++i)
        text[i] = hex[(status >> (28 - 4 * i)) & 0xF];
    text[8] = '\n';
    const HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE || !WriteFile(file, text, sizeof text, &written, nullptr) ||
        !CloseHandle(file))
        fail("writing the status file");
    ExitProcess(status);
}
