// The length argument: any bytes are read as the command line reads them,
// and the result must equal two models of the rule written apart from the
// program's own reading.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "command_line.hpp"

namespace {

[[noreturn]] void mismatch(const std::string& text, int32_t got, int64_t want)
{
    fprintf(stderr, "read_length(\"%s\") gave %ld, the rule gives %lld\n", text.c_str(),
            static_cast<long>(got), static_cast<long long>(want));
    abort();
}

// The rule, step by step, in 64-bit arithmetic reduced modulo 2^32 after
// each digit.
int64_t rule(const char* text)
{
    const char* white = " \t\n\v\f\r";
    size_t i = 0;
    while (text[i] != '\0' && strchr(white, text[i]) != nullptr)
        ++i;
    int sign = 1;
    if (text[i] == '+' || text[i] == '-') {
        sign = text[i] == '-' ? -1 : 1;
        ++i;
    }
    const int64_t modulus = int64_t{1} << 32;
    int64_t value = 0;  // the low 32 bits of the digits read so far
    for (; text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + (text[i] - '0')) % modulus;
    if (sign < 0)
        value = (modulus - value) % modulus;
    return value >= modulus / 2 ? value - modulus : value;  // as signed 32 bits
}

// The C library's reading of the same text, where its digits fit 64 bits:
// its white space in the C locale is the rule's, and the low 32 bits of its
// result are the rule's value.
bool library_reading(const char* text, int64_t* value)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    size_t digits = 0;
    while (p[digits] >= '0' && p[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 18)
        return false;
    const long long whole = strtoll(text, nullptr, 10);
    const uint32_t low = static_cast<uint32_t>(static_cast<unsigned long long>(whole));
    *value = low >= 0x80000000u ? int64_t{low} - (int64_t{1} << 32) : int64_t{low};
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The command line hands over a text that ends at its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int32_t got = read_length(text.c_str());
    const int64_t want = rule(text.c_str());
    if (got != want)
        mismatch(text, got, want);
    int64_t library = 0;
    if (library_reading(text.c_str(), &library) && library != want)
        mismatch(text, got, library);
    return 0;
}
