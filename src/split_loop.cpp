#include "split_loop.hpp"

#include "format.hpp"
#include "piece_names.hpp"

namespace {

// The files of the run: the input, open from start to end, and the piece
// being written, from its creation to its close.
platform::File input = platform::no_file;
platform::File piece = platform::no_file;

// The way out after a failure has been reported: every file closed, so that
// a piece keeps exactly the bytes it took, and status 1.
[[noreturn]] void give_up()
{
    if (piece != platform::no_file)
        platform::close(piece);
    platform::close(input);
    platform::end_process(1);
}

[[noreturn]] void fail_write()
{
    report("Error: write failed. Disk full?");
    give_up();
}

// Closes the current piece, if there is one; a piece whose last bytes do not
// reach the disk is a failed write.
void close_piece()
{
    if (piece == platform::no_file)
        return;
    const platform::File closing = piece;
    piece = platform::no_file;
    if (!platform::close(closing))
        fail_write();
}

[[noreturn]] void refuse_too_many_pieces(const char* filename)
{
    report("Error: '%s' needs more than 676 pieces", filename);
    give_up();
}

}  // namespace

void split(platform::File opened_input, const char* filename, int32_t maxlen)
{
    input = opened_input;
    piece = platform::no_file;
    char block[block_size];
    char base[platform::name_field];
    char piece_name[platform::name_field];
    form_base_name(filename, base, sizeof base);

    // A file whose size is known is refused before any piece exists.
    const int64_t size = platform::size_of(input);
    if (size != platform::unknown_size && size > int64_t{piece_name_count} * maxlen)
        refuse_too_many_pieces(filename);

    // Starting "full" makes the first byte open piece 0; an empty input
    // opens none.
    int32_t piece_length = maxlen;
    int16_t piece_number = 0;
    bool transfers = true;  // until the system refuses one

    for (;;) {
        if (const int request = platform::poll_console()) {
            // Every byte read so far is in the piece: close it and go.
            close_piece();
            platform::end_by_break(request);
        }

        // Where the system can fill the rest of a piece by itself, let it;
        // each new piece is begun through the block.
        int32_t got = platform::transfer_refused;
        if (transfers && piece_length < maxlen) {
            got = platform::transfer(input, piece, maxlen - piece_length);
            if (got == platform::transfer_refused) {
                transfers = false;
            } else if (got > 0) {
                piece_length += got;
                continue;
            }
        }
        if (got == platform::transfer_refused)
            got = platform::read(input, block, block_size);

        if (got == platform::read_interrupted)
            continue;
        if (got == platform::read_failed) {
            report("Error: unable to read '%s'", filename);
            give_up();
        }
        if (got == platform::write_failed)
            fail_write();
        if (got == 0) {
            close_piece();
            platform::end_process(0);
        }

        int16_t bytes_left = static_cast<int16_t>(got);
        uint16_t offset = 0;
        while (bytes_left > 0) {
            if (piece_length == maxlen) {
                close_piece();
                if (piece_number == piece_name_count)
                    refuse_too_many_pieces(filename);
                form_piece_name(base, piece_number, piece_name, sizeof piece_name);
                if (platform::is_input(piece_name)) {
                    report("Error: piece '%s' is the input file", piece_name);
                    give_up();
                }
                piece = platform::create_piece(piece_name);
                if (piece == platform::no_file) {
                    report("Error: unable to open '%s'. Too many open files?", piece_name);
                    give_up();
                }
                piece_length = 0;
                ++piece_number;
                continue;
            }
            const int32_t room = maxlen - piece_length;
            const uint16_t chunk = static_cast<uint16_t>(room < bytes_left ? room : bytes_left);
            if (!platform::write(piece, block + offset, chunk))
                fail_write();
            offset = static_cast<uint16_t>(offset + chunk);
            piece_length += chunk;
            bytes_left = static_cast<int16_t>(bytes_left - chunk);
        }
    }
}
