#include "split_loop.hpp"

#include "format.hpp"
#include "piece_names.hpp"

static_assert(piece_name_count <= platform::most_pieces, "the platform remembers every piece");

namespace {

// The files of the run: the input, open from start to end, and the piece
// being written, from its creation to its close.
platform::File input = platform::no_file;
platform::File piece = platform::no_file;
int32_t piece_length = 0;            // bytes in the current piece
int16_t piece_number = 0;            // pieces created so far
const char* current_name = nullptr;  // the current piece's name (on split's stack)
bool piece_ahead = false;            // made ahead of its first byte

// True when the current piece was made ahead of a byte that never came: it
// is removed when it is closed, so that no run leaves such a piece.
bool piece_unfilled()
{
    return platform::moves_bytes && piece_ahead && piece != platform::no_file && piece_length == 0;
}

// The way out after a failure has been reported: every file closed, so that
// a piece keeps exactly the bytes it took, and status 1.
[[noreturn]] void give_up()
{
    if (piece != platform::no_file) {
        const bool unfilled = piece_unfilled();
        platform::close(piece);
        if (unfilled)
            platform::remove_piece(current_name);
    }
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

// Closes the current piece at the end of the run.
void finish_piece()
{
    const bool unfilled = piece_unfilled();
    close_piece();
    if (unfilled)
        platform::remove_piece(current_name);
}

// Every byte read so far is in the piece: close it and go as the break
// request asks.
[[noreturn]] void end_by_break(int request)
{
    finish_piece();
    platform::end_by_break(request);
}

[[noreturn]] void refuse_too_many_pieces(const char* filename, int32_t maxlen)
{
    report("Error: '%s' needs more than 676 pieces of %ld bytes", filename,
           static_cast<long>(maxlen));
    give_up();
}

// A piece name that is already the input, or a piece made before it, would
// destroy what the run reads or has written.
[[noreturn]] void refuse_clash(const char* base, const char* piece_name, int16_t clash)
{
    if (clash == platform::the_input || !platform::shared_files) {
        report("Error: piece '%s' is the input file", piece_name);
    } else {
        char earlier[platform::name_field];
        form_piece_name(base, clash, earlier, sizeof earlier);
        report("Error: piece '%s' is also piece '%s'", piece_name, earlier);
    }
    give_up();
}

// Refuses, before anything is written, what the names of a run of known size
// decide: too many pieces, and a piece name that is the input or an earlier
// piece. Names the run will never reach are not looked at.
void foresee(const char* filename, const char* base, int32_t maxlen, int64_t size, char* name)
{
    int64_t start = 0;  // of piece `number`
    for (int16_t number = 0; start < size; ++number, start += maxlen) {
        if (number == piece_name_count)
            refuse_too_many_pieces(filename, maxlen);
        form_piece_name(base, number, name, platform::name_field);
        const int16_t clash = platform::identify(name, number);
        if (clash != platform::not_ours)
            refuse_clash(base, name, clash);
    }
}

// Closes the full piece and creates the next one, empty. Made `ahead` of its
// first byte, a piece may not be made yet (a file of its name that the input
// does not yet show a byte for): then no piece is open, and it is made once a
// byte has been read for it.
void next_piece(const char* filename, const char* base, int32_t maxlen, char* name, bool ahead)
{
    close_piece();
    if (piece_number == piece_name_count)
        refuse_too_many_pieces(filename, maxlen);
    form_piece_name(base, piece_number, name, platform::name_field);
    int16_t clash;
    if (platform::moves_bytes && ahead) {
        piece = platform::create_piece_ahead(name, piece_number, clash);
        if (clash == platform::exists)
            return;
    } else {
        piece = platform::create_piece(name, piece_number, clash);
    }
    if (clash != platform::not_ours)
        refuse_clash(base, name, clash);
    if (piece == platform::no_file) {
        report("Error: unable to open '%s'. Too many open files?", name);
        give_up();
    }
    piece_length = 0;
    current_name = name;
    piece_ahead = ahead;
    ++piece_number;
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

    const int64_t size = platform::size_of(input);
    if (size != platform::unknown_size)
        foresee(filename, base, maxlen, size, piece_name);

    // Starting "full" makes the first byte open piece 0; an empty input
    // opens none.
    piece_length = maxlen;
    piece_number = 0;
    int64_t taken = 0;                       // bytes taken from the input so far
    bool transfers = platform::moves_bytes;  // until the system refuses one
    bool transfers_worked = false;           // the system has moved bytes

    for (;;) {
        if (const int request = platform::poll_console())
            end_by_break(request);

        // Where the system can fill a piece by itself, let it. The first
        // piece begins through the block; once the system has moved bytes, a
        // byte is ready for a new piece when the size says so, and should the
        // input turn out shorter, the piece is removed at the end.
        int32_t got = platform::transfer_refused;
        if (transfers) {
            if (transfers_worked && piece_length == maxlen && size != platform::unknown_size &&
                taken < size)
                next_piece(filename, base, maxlen, piece_name, true);
            if (piece_length < maxlen) {
                got = platform::transfer(input, piece, maxlen - piece_length);
                if (got == platform::transfer_refused) {
                    transfers = false;
                } else if (got > 0) {
                    transfers_worked = true;
                    piece_length += got;
                    taken += got;
                    continue;
                }
            }
        }
        if (got == platform::transfer_refused)
            got = platform::read(input, block, block_size);

        if (got == platform::interrupted)
            continue;
        if (got == platform::read_failed) {
            report("Error: unable to read '%s'", filename);
            give_up();
        }
        if (got == platform::write_failed)
            fail_write();
        if (platform::shared_files && got == platform::input_changed) {
            report("Error: '%s' changed while it was being split", filename);
            give_up();
        }
        if (got == 0) {
            finish_piece();
            platform::end_process(0);
        }

        taken += got;
        int16_t bytes_left = static_cast<int16_t>(got);
        uint16_t offset = 0;
        while (bytes_left > 0) {
            if (piece_length == maxlen) {
                next_piece(filename, base, maxlen, piece_name, false);
                continue;
            }
            const int32_t room = maxlen - piece_length;
            const uint16_t chunk = static_cast<uint16_t>(room < bytes_left ? room : bytes_left);
            const int32_t put = platform::write(piece, block + offset, chunk);
            if (platform::shared_files && put == platform::interrupted) {
                // The piece keeps what it took, which the count does not
                // tell: it is closed as it is.
                close_piece();
                platform::end_by_break(platform::poll_console());
            }
            if (put != chunk)
                fail_write();
            offset = static_cast<uint16_t>(offset + chunk);
            piece_length += chunk;
            bytes_left = static_cast<int16_t>(bytes_left - chunk);
        }
    }
}
