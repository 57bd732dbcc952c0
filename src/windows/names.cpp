// Names on Windows: the core's names are UTF-8 (the entry made them so from
// the UTF-16 that Windows gave), and every system call takes UTF-16.
#include "platform.hpp"
#include "windows/windows_platform.hpp"

namespace windows_platform {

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

const wchar_t* wide(const char* name)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, state.wide_name,
                                           static_cast<int>(platform::name_field));
    return length > 0 ? state.wide_name : nullptr;
}

}  // namespace windows_platform
