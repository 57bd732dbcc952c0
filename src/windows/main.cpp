// carvex on Windows: the entry takes the arguments as Windows gives them,
// UTF-16, and hands the core UTF-8, which the platform turns back into UTF-16
// for each system call. The core stays byte-oriented: the first "." and the
// piece names are found in the UTF-8 bytes.
#include "command_line.hpp"
#include "windows/windows_platform.hpp"

int wmain(int argc, wchar_t** wide_argv)
{
    char** argv = static_cast<char**>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(char*) * (static_cast<SIZE_T>(argc) + 1)));
    if (argv == nullptr)
        ExitProcess(1);
    for (int i = 0; i < argc; ++i) {
        argv[i] = windows_platform::utf8_of(wide_argv[i]);
        if (argv[i] == nullptr)
            ExitProcess(1);
    }
    argv[argc] = nullptr;
    run_command_line(argc, argv);
}
