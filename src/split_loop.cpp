// The split loop. Once per block:
//
//   1. poll for a break request;
//   2. take bytes from the input: where the system moves bytes by itself, a
//      transfer fills the current piece, or a new one once the input shows a
//      byte for it; otherwise a read of up to one block;
//   3. no byte: close the last piece and end with status 0;
//   4. write the block into pieces of at most maxlen bytes, closing a full
//      piece and creating the next only when a byte is ready for it.
//
// A piece is opened without being emptied. Only a file that the create made
// is the run's own; any other is emptied only once it is known to be neither
// the input nor an earlier piece of the run. On every way out a piece that
// this run made and that took no byte is removed; a file that was there
// before the run is never removed.
#include "split_loop.hpp"

#include "format.hpp"
#include "piece_names.hpp"

namespace {

using platform::File;
using platform::Identity;
using platform::no_file;
using platform::same;

// Everything the run knows, in one place (on split's stack).
struct Run {
    File input;
    const char* filename;
    int32_t maxlen;
    Identity input_identity;
    char base[platform::name_field];
    char piece_name[platform::name_field];  // the current piece's
    File piece;                             // the current piece, or no_file
    bool piece_made_new;                    // created by this run
    int32_t piece_length;                   // bytes in the current piece
    int16_t piece_number;                   // pieces created so far
    int16_t refused_by;                     // piece_number when its piece refused a transfer
    char block[block_size];                 // one read of the input
    // What each piece's file is, told when it was opened (before the first
    // piece: what its name led to then): a later name that leads there too
    // is refused, whatever became of the earlier name. Where a file has one
    // name only, no name can, and the current piece's is kept alone.
    Identity pieces[platform::shared_files ? piece_name_count : 1];
};

// What a piece's file is to the run besides itself.
constexpr int16_t not_ours = -1;
constexpr int16_t the_input = -2;  // else the number of an earlier piece

int16_t clash_of(Run& run, const Identity& identity, int16_t number)
{
    if (same(identity, run.input_identity))
        return the_input;
    if constexpr (platform::shared_files) {
        for (int16_t earlier = 0; earlier < number; ++earlier) {
            if (same(identity, run.pieces[earlier]))
                return earlier;
        }
    }
    return not_ours;
}

// The identity kept for piece `number`'s file. Where a file has one name
// only, no piece can be an earlier one, and one place serves them all.
Identity& identity_of(Run& run, int16_t number)
{
    return run.pieces[platform::shared_files ? number : 0];
}

// Closes the current piece, if there is one, and removes it when this run
// made it and it took no byte. True when every byte reached the file.
bool close_piece(Run& run)
{
    if (run.piece == no_file)
        return true;
    const bool closed = platform::close(run.piece);
    run.piece = no_file;
    if (run.piece_made_new && run.piece_length == 0)
        platform::remove_piece(run.piece_name, identity_of(run, run.piece_number - 1));
    return closed;
}

// The way out after a failure has been reported: every file closed, so that
// a piece keeps exactly the bytes it took, and status 1.
[[noreturn]] void give_up(Run& run)
{
    close_piece(run);
    platform::close(run.input);
    // A break request that came while the failure was reported (an error
    // stream that would take no more) ends the run as it asks.
    if (const int request = platform::poll_break())
        platform::end_by_break(request);
    platform::end_process(1);
}

[[noreturn]] void fail_write(Run& run)
{
    report("Error: write failed. Disk full?");
    give_up(run);
}

[[noreturn]] void fail_changed(Run& run)
{
    report("Error: '%s' changed while it was being split", run.filename);
    give_up(run);
}

// Closes the current piece; one whose last bytes do not reach the disk is a
// failed write.
void finish_piece(Run& run)
{
    if (!close_piece(run))
        fail_write(run);
}

// Every byte taken is in the pieces: close the current one and go as the
// break request asks.
[[noreturn]] void end_by_break(Run& run, int request)
{
    finish_piece(run);
    platform::end_by_break(request);
}

[[noreturn]] void refuse_too_many_pieces(Run& run)
{
    report("Error: '%s' needs more than 676 pieces of %ld bytes", run.filename,
           static_cast<long>(run.maxlen));
    give_up(run);
}

// A piece name that is the input, or a piece made before it, would destroy
// what the run reads or has written.
[[noreturn]] void refuse_clash(Run& run, int16_t clash)
{
    if (clash == the_input || !platform::shared_files) {
        report("Error: piece '%s' is the input file", run.piece_name);
    } else {
        char earlier[platform::name_field];
        form_piece_name(run.base, clash, earlier, sizeof earlier);
        report("Error: piece '%s' is also piece '%s'", run.piece_name, earlier);
    }
    give_up(run);
}

// Refuses, before anything is written, what the names of a run of known size
// decide: too many pieces, and a piece name that leads to the input or to the
// file of an earlier piece's name. Names the run will never reach are not
// looked at.
void check_names_first(Run& run, int64_t size)
{
    int64_t start = 0;  // of piece `number`
    for (int16_t number = 0; start < size; ++number, start += run.maxlen) {
        if (number == piece_name_count)
            refuse_too_many_pieces(run);
        form_piece_name(run.base, number, run.piece_name, sizeof run.piece_name);
        Identity& identity = identity_of(run, number);
        platform::identify(no_file, run.piece_name, identity);
        const int16_t clash = clash_of(run, identity, number);
        if (clash != not_ours)
            refuse_clash(run, clash);
    }
}

// Closes the full piece and creates the next one, empty: a byte is ready for
// it.
void next_piece(Run& run)
{
    finish_piece(run);
    if (run.piece_number == piece_name_count)
        refuse_too_many_pieces(run);
    form_piece_name(run.base, run.piece_number, run.piece_name, sizeof run.piece_name);
    bool made_new = false;
    Identity& identity = identity_of(run, run.piece_number);
    const File piece = platform::create_piece(run.piece_name, made_new, identity);
    // A file made just now is nothing else of the run's. Any other file is
    // looked at, as it was opened, before a byte of it is touched, and a name
    // that could not be opened may still be the input's (a read-only one).
    const int16_t clash = made_new ? not_ours : clash_of(run, identity, run.piece_number);
    if (clash != not_ours || piece == no_file || (!made_new && !platform::empty_piece(piece))) {
        if (piece != no_file)
            platform::close(piece);
        if (clash != not_ours)
            refuse_clash(run, clash);
        report("Error: unable to open '%s'. Too many open files?", run.piece_name);
        give_up(run);
    }
    run.piece = piece;
    run.piece_made_new = made_new;
    run.piece_length = 0;
    ++run.piece_number;
}

// Writes the `got` bytes of the block into the pieces, each write at most
// what the current piece has room for.
void write_block(Run& run, int32_t got)
{
    int16_t bytes_left = static_cast<int16_t>(got);
    uint16_t offset = 0;
    while (bytes_left > 0) {
        if (run.piece_length == run.maxlen) {
            next_piece(run);
            continue;
        }
        const int32_t room = run.maxlen - run.piece_length;
        const uint16_t chunk = static_cast<uint16_t>(room < bytes_left ? room : bytes_left);
        const int32_t put = platform::write(run.piece, run.block + offset, chunk);
        // The piece keeps what it took, which the count does not tell.
        if (platform::shared_files && put == platform::interrupted)
            end_by_break(run, platform::poll_break());
        if (put > 0)
            run.piece_length += put;
        if (put != chunk)
            fail_write(run);
        offset = static_cast<uint16_t>(offset + chunk);
        bytes_left = static_cast<int16_t>(bytes_left - chunk);
    }
}

// The input has no more bytes. A piece still empty was made for a byte that
// the input showed and has lost.
[[noreturn]] void end_of_input(Run& run)
{
    if (platform::shared_files && run.piece != no_file && run.piece_length == 0)
        fail_changed(run);
    finish_piece(run);
    platform::end_process(0);
}

}  // namespace

void split(File input, const char* filename, int32_t maxlen)
{
    Run run;
    run.input = input;
    run.filename = filename;
    run.maxlen = maxlen;
    run.piece = no_file;
    run.piece_made_new = false;
    form_base_name(filename, run.base, sizeof run.base);
    platform::identify(input, filename, run.input_identity);

    const int64_t size = platform::size_of(input);
    if (size != platform::unknown_size)
        check_names_first(run, size);

    // Starting "full" makes the first byte open piece 0; an empty input
    // opens none.
    run.piece_length = maxlen;
    run.piece_number = 0;
    // A piece that cannot take a transfer (a FIFO, a file system that takes
    // none) moves its own bytes through the block; the next one is asked
    // again.
    run.refused_by = -1;

    for (;;) {
        if (const int request = platform::poll_break())
            end_by_break(run, request);

        int32_t got = platform::transfer_refused;
        if constexpr (platform::transfers) {
            if (run.piece_length == maxlen && platform::byte_ready(input))
                next_piece(run);
            if (run.refused_by != run.piece_number && run.piece_length < maxlen) {
                got = platform::transfer(input, run.piece, maxlen - run.piece_length);
                if (got > 0) {
                    run.piece_length += got;
                    continue;
                }
                if (got == platform::transfer_refused)
                    run.refused_by = run.piece_number;
            }
        }
        if (got == platform::transfer_refused)
            got = platform::read(input, run.block, block_size);

        if (got == platform::interrupted)
            continue;
        if (got == platform::read_failed) {
            report("Error: unable to read '%s'", filename);
            give_up(run);
        }
        if (got == platform::write_failed)
            fail_write(run);
        if (platform::shared_files && got == platform::input_changed)
            fail_changed(run);
        if (got == 0)
            end_of_input(run);
        write_block(run, got);
    }
}
