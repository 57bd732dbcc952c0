// The piece names: for any file name and any field size, the base name is
// the text before the first ".", each piece name is that base, "." and two
// letters a to z counting 0 to 675 in order, names_fit says exactly when a
// field holds them all, and no field is written past its end (every field
// here is a heap block of exactly its size, so AddressSanitizer sees a
// single byte too many).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "piece_names.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& filename, size_t field)
{
    fprintf(stderr, "%s: filename of %zu bytes, field of %zu bytes\n", what, filename.size(),
            field);
    abort();
}

std::string suffix_of(int number)
{
    return {'.', static_cast<char>('a' + number / 26), static_cast<char>('a' + number % 26)};
}

// A field of exactly `size` bytes, its bytes set so that a missing zero shows.
std::unique_ptr<char[]> field_of(size_t size)
{
    std::unique_ptr<char[]> field(new char[size]);
    for (size_t i = 0; i < size; ++i)
        field[i] = '#';
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    // Field sizes around the DOS fields and the host's, or any other.
    const size_t field_size = [&]() -> size_t {
        switch (provider.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return 40;
        case 1:
            return 4096;
        case 2:
            return provider.ConsumeIntegralInRange<size_t>(1, 8);
        default:
            return provider.ConsumeIntegralInRange<size_t>(1, 5000);
        }
    }();
    const int number = provider.ConsumeIntegralInRange(0, piece_name_count - 1);
    // A name as the command line gives it: any bytes but zero. A long run of
    // one byte reaches past the host's field cheaply.
    std::string filename = provider.ConsumeRemainingBytesAsString();
    if (!filename.empty() && filename[0] == '\x01')
        filename =
            std::string(4096 + static_cast<unsigned char>(filename.back()) % 8 - 4, 'L') + filename;
    filename = filename.substr(0, filename.find('\0'));

    const size_t dot = filename.find('.');
    const std::string base = filename.substr(0, dot);
    if (base_name_length(filename.c_str()) != base.size())
        fail("base name length", filename, field_size);

    // Every name fits when the whole filename and the longest piece name,
    // each with its zero, fit the field.
    const bool fit = filename.size() + 1 <= field_size && base.size() + 4 <= field_size;
    if (names_fit(filename.c_str(), field_size) != fit)
        fail("names_fit", filename, field_size);

    // Formed into a field too small, a name is cut short, never overflows.
    auto base_field = field_of(field_size);
    form_base_name(filename.c_str(), base_field.get(), field_size);
    const std::string cut_base = base.substr(0, field_size - 1);
    if (base_field.get() != cut_base)
        fail("base name", filename, field_size);

    auto piece_field = field_of(field_size);
    const std::string name = base + suffix_of(number);
    form_piece_name(base.c_str(), static_cast<int16_t>(number), piece_field.get(), field_size);
    if (piece_field.get() != name.substr(0, field_size - 1))
        fail("piece name", filename, field_size);

    // Where the names fit, they count in order: each sorts after the one
    // before it.
    if (fit && number > 0) {
        auto before = field_of(field_size);
        form_piece_name(base.c_str(), static_cast<int16_t>(number - 1), before.get(), field_size);
        if (!(std::string(before.get()) < std::string(piece_field.get())))
            fail("piece names out of order", filename, field_size);
    }
    return 0;
}
