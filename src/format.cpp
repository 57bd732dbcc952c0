#include "format.hpp"

#include <stdarg.h>
#include <stdint.h>

#include "platform.hpp"

namespace {

// A text being put together in a field. When `spill` is set, a full field is
// handed to the error stream and filled again; otherwise the characters that
// do not fit are only counted.
struct Text {
    char* field;
    size_t size;
    size_t used;
    size_t length;
    bool spill;
};

void put(Text& text, char c)
{
    if (text.used + 1 == text.size) {
        if (!text.spill) {
            ++text.length;
            return;
        }
        platform::write_error(text.field, text.used);
        text.used = 0;
    }
    text.field[text.used++] = c;
    ++text.length;
}

void put_text(Text& text, const char* s)
{
    while (*s != '\0')
        put(text, *s++);
}

void put_decimal(Text& text, long value)
{
    // The magnitude is taken in unsigned arithmetic so that the most
    // negative value has one too.
    unsigned long magnitude = static_cast<unsigned long>(value);
    if (value < 0) {
        put(text, '-');
        magnitude = 0ul - magnitude;
    }
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0)
        put(text, digits[--count]);
}

void put_formatted(Text& text, const char* pattern, va_list args)
{
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            put(text, *p);
            continue;
        }
        switch (*++p) {
        case 's':
            put_text(text, va_arg(args, const char*));
            break;
        case 'c':
            put(text, static_cast<char>(va_arg(args, int)));
            break;
        case 'l':  // %ld
            ++p;
            put_decimal(text, va_arg(args, long));
            break;
        case '\0':  // a pattern cannot end in '%'; stop rather than run on
            --p;
            break;
        default:  // %%
            put(text, *p);
            break;
        }
    }
    text.field[text.used] = '\0';
}

}  // namespace

size_t format(char* field, size_t size, const char* pattern, ...)
{
    Text text{field, size, 0, 0, false};
    va_list args;
    va_start(args, pattern);
    put_formatted(text, pattern, args);
    va_end(args);
    return text.length;
}

void report(const char* pattern, ...)
{
    // Room for every message with a name that fits a name field, so that such
    // a message reaches the error stream in one write.
    char field[platform::name_field + 64];
    Text text{field, sizeof field, 0, 0, true};
    va_list args;
    va_start(args, pattern);
    put_formatted(text, pattern, args);
    va_end(args);
    platform::write_error(field, text.used);
}
