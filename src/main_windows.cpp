// carvex on Windows: the entry takes the arguments as Windows gives them,
// UTF-16, and hands the core UTF-8, which the platform turns back into UTF-16
// for each system call. The core stays byte-oriented: the first "." and the
// piece names are found in the UTF-8 bytes.
#include <windows.h>

#include "command_line.hpp"

namespace {

// `text` as UTF-8 in memory of its own, or nullptr when there is no memory.
char* utf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return nullptr;
    char* bytes = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(size)));
    if (bytes != nullptr)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, nullptr, nullptr);
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** wide_argv)
{
    char** argv = static_cast<char**>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(char*) * (static_cast<SIZE_T>(argc) + 1)));
    if (argv == nullptr)
        ExitProcess(1);
    for (int i = 0; i < argc; ++i) {
        argv[i] = utf8(wide_argv[i]);
        if (argv[i] == nullptr)
            ExitProcess(1);
    }
    argv[argc] = nullptr;
    run_command_line(argc, argv);
}
