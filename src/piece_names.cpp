/*
 * Cuts a file name at its first dot and builds lettered piece names on that base; names_fit must
 * pass first, since a truncated format result goes unnoticed here.
 */
#include "piece_names.hpp"

#include "format.hpp"

namespace {

constexpr size_t suffix_length = 3;  // "." and two letters

size_t text_length(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

}  // namespace

size_t base_name_length(const char* filename)
{
    size_t length = 0;
    while (filename[length] != '\0' && filename[length] != '.')
        ++length;
    return length;
}

bool names_fit(const char* filename, size_t field_size)
{
    // The whole name counts too, because form_base_name copies it before cutting; the strict
    // comparison leaves room for the zero.
    return text_length(filename) < field_size &&
           base_name_length(filename) + suffix_length < field_size;
}

void form_base_name(const char* filename, char* field, size_t field_size)
{
    format(field, field_size, "%s", filename);
    field[base_name_length(field)] = '\0';
}

void form_piece_name(const char* base, int16_t number, char* field, size_t field_size)
{
    // Number 27 ends in "bb"; 676 would run past 'z'.
    format(field, field_size, "%s.%c%c", base, 'a' + number / 26, 'a' + number % 26);
}
