#include "command_line.hpp"

#include "format.hpp"
#include "piece_names.hpp"
#include "platform.hpp"
#include "split_loop.hpp"

namespace {

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t read_length(const char* text)
{
    while (is_white_space(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Unsigned arithmetic keeps the low 32 bits of a longer number, with no
    // overflow; the cast then reads them as a signed number.
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10u + static_cast<uint32_t>(*text++ - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

void write_usage(int32_t maxlen)
{
    report(
        "Usage: carvex filename [maxlen=%ld]\n"
        "filename -- the file to be split apart\n"
        "maxlen   -- maximum length of output file(s).\n",
        static_cast<long>(maxlen));
}

void run_command_line(int argc, char** argv)
{
    int32_t maxlen = default_maxlen;
    if (argc < 2) {
        write_usage(maxlen);
        platform::end_process(0);
    }
    // A length is taken only from exactly two arguments; with more, every
    // argument after the file name is ignored.
    if (argc == 3) {
        maxlen = read_length(argv[2]);
        // 0 asks for the usage text; a negative length is refused with it.
        if (maxlen <= 0) {
            write_usage(maxlen);
            platform::end_process(maxlen < 0 ? 1 : 0);
        }
    }

    const char* filename = argv[1];
    if (!names_fit(filename, platform::name_field)) {
        report("Error: name '%s' is too long", filename);
        platform::end_process(1);
    }
    const platform::File input = platform::open_input(filename);
    if (input == platform::no_file) {
        report("Error: unable to open '%s'", filename);
        platform::end_process(1);
    }
    split(input, filename, maxlen);
}
