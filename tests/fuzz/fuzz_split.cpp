// The split loop against the scripted platform: a random input, a random
// maxlen and a random schedule of faults (a piece that cannot be created, a
// short write, a failed read, a read or a write cut short by a break request,
// a failed close, a break request at a poll, transfers of any size that fail
// in any way, an input that shrinks under a transfer or is not the size the
// system gives, a piece name that is the input itself or an earlier piece, a
// piece moved under a later piece's name while the run goes on).
//
// Every run is checked twice: against what must hold whatever the fault
// (the pieces joined are a prefix of the input, every piece but the last is
// full, the names count aa, ab, ... in order, no empty piece on success, a
// success has copied everything, the message is one of the program's, no
// file is left open, the input is never written), and against a model of the
// run that gives the exact status, message and pieces for the schedule.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <gtest/gtest.h>

#include "command_line.hpp"
#include "platform.hpp"
#include "scripted_platform.hpp"

namespace {

const std::string filename = "DATA.ZIP";
const std::string disk_full = "Error: write failed. Disk full?";
const std::string read_error = "Error: unable to read 'DATA.ZIP'";
const std::string changed = "Error: 'DATA.ZIP' changed while it was being split";
constexpr int break_request = 15;  // what the scripted poll returns
constexpr int piece_limit = 676;

std::string piece_name(size_t number)
{
    return "DATA." +
           std::string{static_cast<char>('a' + number / 26), static_cast<char>('a' + number % 26)};
}

std::string cannot_create(const std::string& name)
{
    return "Error: unable to open '" + name + "'. Too many open files?";
}

std::string is_the_input(const std::string& name)
{
    return "Error: piece '" + name + "' is the input file";
}

std::string is_also(const std::string& name, const std::string& earlier)
{
    return "Error: piece '" + name + "' is also piece '" + earlier + "'";
}

std::string too_many(int32_t maxlen)
{
    return "Error: 'DATA.ZIP' needs more than 676 pieces of " + std::to_string(maxlen) + " bytes";
}

// A failed expectation inside the scripted platform stops the fuzzer there.
class StopOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed()) {
            fprintf(stderr, "scripted platform: %s:%d: %s\n",
                    result.file_name() ? result.file_name() : "?", result.line_number(),
                    result.summary());
            abort();
        }
    }
};

struct Expected {
    int status = -1;
    int break_request = 0;
    std::string error;
    std::vector<scripted::Piece> pieces;
};

// The run as the rules and the scripted platform's faults make it, event by
// event: the names of a run of known size looked at before the first piece,
// a poll before every read or transfer, a transfer only into a piece that is
// open and not full, a piece opened only for a byte in hand or shown by the
// input, a file told by the name of its first link, and a piece that this
// run made and that took no byte removed on every way out.
class Model {
public:
    Model(const scripted::Script& script, int32_t maxlen)
        : s_(script), maxlen_(maxlen), end_(script.input.size())
    {
    }

    Expected run()
    {
        const int64_t size = !s_.size_known      ? -1
                             : s_.size_said >= 0 ? s_.size_said
                                                 : static_cast<int64_t>(s_.input.size());
        if (size >= 0) {
            std::vector<std::string> seen;  // what each name leads to now
            for (size_t n = 0; static_cast<int64_t>(n) * maxlen_ < size; ++n) {
                if (n == piece_limit)
                    return end(1, too_many(maxlen_));
                const std::string file = file_of(piece_name(n));
                if (const std::string clash = clash_of(n, file, seen); !clash.empty())
                    return end(1, clash);
                seen.push_back(file);
            }
        }
        bool transfers = s_.transfer_bound > 0;
        for (;;) {
            if (polls_++ == s_.break_at_poll)
                return end_by_break();
            int32_t got = platform::transfer_refused;
            if (transfers) {
                if (length_ == maxlen_ && byte_ready()) {
                    if (const std::string failure = next_piece(); !failure.empty())
                        return end(1, failure);
                }
                if (length_ < maxlen_) {
                    got = transfer();
                    if (got > 0)
                        continue;
                    if (got == platform::transfer_refused)
                        transfers = false;
                }
            }
            if (got == platform::transfer_refused)
                got = read();
            if (got == platform::interrupted)
                continue;
            if (got == platform::read_failed)
                return end(1, read_error);
            if (got == platform::write_failed)
                return end(1, disk_full);
            if (got == platform::input_changed)
                return end(1, changed);
            if (got == 0) {
                if (open_ && length_ == 0)
                    return end(1, changed);
                return close_piece() ? end(0, "") : end(1, disk_full);
            }
            if (const std::string failure = write_block(static_cast<size_t>(got)); !failure.empty())
                return failure == "break" ? end_by_break() : end(1, failure);
        }
    }

private:
    bool made(const std::string& first) const
    {
        for (const auto& piece : e_.pieces) {
            if (s_.first_link(piece.name) == first)
                return true;
        }
        return false;
    }
    // What a name leads to: "<input>", a file told by its first link, or
    // nothing.
    std::string file_of(const std::string& name) const
    {
        if (const auto* move = s_.moved(name, pieces_made_))
            return move->to == name ? s_.first_link(move->from) : "";
        const std::string first = s_.first_link(name);
        if (s_.is_input(first))
            return "<input>";
        return made(first) || s_.there_before(first) ? first : "";
    }
    // The message that refuses piece `number`, whose name leads to `file`,
    // against what the earlier names led to; or none.
    std::string clash_of(size_t number, const std::string& file,
                         const std::vector<std::string>& earlier) const
    {
        const std::string name = piece_name(number);
        if (file == "<input>")
            return is_the_input(name);
        for (size_t k = 0; !file.empty() && k < number; ++k) {
            if (earlier[k] == file)
                return is_also(name, piece_name(k));
        }
        return "";
    }
    bool byte_ready()
    {
        if (taken_ >= end_)
            return false;
        if (readies_++ == s_.cut_after_ready)
            end_ = taken_;
        return true;
    }
    int32_t transfer()
    {
        const int n = transfers_++;
        if (n == s_.fail_transfer_at)
            return s_.transfer_failure;
        const size_t count =
            std::min({room(), static_cast<size_t>(s_.transfer_bound), end_ - taken_});
        if (count == 0)
            return platform::transfer_refused;
        if (n == s_.change_at_transfer)
            return platform::input_changed;
        take(count);
        return static_cast<int32_t>(count);
    }
    int32_t read()
    {
        const int n = reads_++;
        if (n == s_.fail_read_at)
            return platform::read_failed;
        if (n == s_.interrupt_read_at)
            return platform::interrupted;
        size_t block = 16384;
        if (!s_.read_sizes.empty())
            block = std::min(
                block,
                static_cast<size_t>(s_.read_sizes[static_cast<size_t>(n) % s_.read_sizes.size()]));
        const size_t got = std::min(block, end_ - read_to_);
        read_to_ += got;
        return static_cast<int32_t>(got);
    }
    // Writes what the last read took into pieces: a message when that fails,
    // "break" for a write cut short by a break request.
    std::string write_block(size_t left)
    {
        while (left > 0) {
            if (length_ == maxlen_) {
                if (const std::string failure = next_piece(); !failure.empty())
                    return failure;
                continue;
            }
            const size_t chunk = std::min(room(), left);
            const int w = writes_++;
            if (w == s_.fail_write_at)
                return disk_full;
            if (w == s_.short_write_at) {
                take(chunk / 2);
                return disk_full;
            }
            if (w == s_.interrupt_write_at) {
                take(chunk / 2);  // which the split loop does not count
                length_ -= static_cast<int32_t>(chunk / 2);
                ++polls_;
                break_pending_ = true;  // every later poll reports it
                return "break";
            }
            take(chunk);
            left -= chunk;
        }
        return "";
    }
    // Closes the full piece and makes the next: a message when that fails.
    std::string next_piece()
    {
        if (!close_piece())
            return disk_full;
        const size_t number = pieces_made_;
        if (number == piece_limit)
            return too_many(maxlen_);
        const std::string name = piece_name(number);
        const std::string first = s_.first_link(name);
        bool pushed = false;
        bool made_new = false;
        const auto* move = s_.moved(name, pieces_made_);
        const bool moved_here = move != nullptr && move->to == name;
        if (creates_++ != s_.fail_create_at && !moved_here && !s_.is_input(first) && !made(first)) {
            made_new = !s_.there_before(name);
            e_.pieces.push_back({name, {}});
            pushed = true;
        }
        if (const std::string clash = clash_of(number, file_of(name), files_); !clash.empty())
            return clash;
        if (!pushed)
            return cannot_create(name);
        files_.push_back(first);
        ++pieces_made_;
        open_ = true;
        made_new_ = made_new;
        length_ = 0;
        return "";
    }
    size_t room() const
    {
        return static_cast<size_t>(maxlen_ - length_);
    }
    void take(size_t count)
    {
        e_.pieces.back().bytes.append(s_.input, taken_, count);
        taken_ += count;
        read_to_ = std::max(read_to_, taken_);
        length_ += static_cast<int32_t>(count);
    }
    // Closes the open piece, removing it when this run made it and it took
    // no byte: false when the close fails.
    bool close_piece()
    {
        if (!open_)
            return true;
        open_ = false;
        const bool closed = closes_++ != s_.fail_close_at;
        if (made_new_ && length_ == 0 && e_.pieces.back().bytes.empty())
            e_.pieces.pop_back();
        return closed;
    }
    Expected end_by_break()
    {
        if (!close_piece())
            return end(1, disk_full);
        e_.break_request = break_request;
        return e_;
    }
    Expected end(int status, const std::string& error)
    {
        close_piece();
        e_.error = error;
        // A break request that comes with a failure ends the run as it asks,
        // after the message.
        if (status == 1 && (polls_++ == s_.break_at_poll || break_pending_)) {
            e_.break_request = break_request;
            return e_;
        }
        e_.status = status;
        return e_;
    }

    const scripted::Script& s_;
    const int32_t maxlen_;
    Expected e_;
    size_t end_;                // where the input ends now
    size_t taken_ = 0;          // bytes written or moved into pieces
    size_t read_to_ = 0;        // bytes read or moved from the input
    bool open_ = false;         // a piece is open
    bool made_new_ = false;     // the open piece was made by this run
    int32_t length_ = maxlen_;  // bytes in the open piece; "full" before the first
    size_t pieces_made_ = 0;
    bool break_pending_ = false;
    std::vector<std::string> files_;  // what each piece made is
    int polls_ = 0, reads_ = 0, transfers_ = 0, writes_ = 0, closes_ = 0, creates_ = 0,
        readies_ = 0;
};

std::string describe(const scripted::Script& s, const std::vector<std::string>& args,
                     int32_t maxlen)
{
    std::string text = "arguments:";
    for (const std::string& a : args)
        text += " '" + a + "'";
    text += "\nmaxlen " + std::to_string(maxlen) + ", input " + std::to_string(s.input.size()) +
            " bytes, size " + (s.size_known ? "known" : "unknown") + "\nread sizes:";
    for (int r : s.read_sizes)
        text += " " + std::to_string(r);
    text += "\nfail create " + std::to_string(s.fail_create_at) + ", short write " +
            std::to_string(s.short_write_at) + ", fail read " + std::to_string(s.fail_read_at) +
            ", interrupt read " + std::to_string(s.interrupt_read_at) + ", interrupt write " +
            std::to_string(s.interrupt_write_at) + ", fail close " +
            std::to_string(s.fail_close_at) + ", break at poll " + std::to_string(s.break_at_poll) +
            "\ntransfer bound " + std::to_string(s.transfer_bound) + ", fail transfer " +
            std::to_string(s.fail_transfer_at) + " with " + std::to_string(s.transfer_failure) +
            ", input changes at transfer " + std::to_string(s.change_at_transfer) + ", size said " +
            std::to_string(s.size_said) + "\ninput names:";
    for (const std::string& n : s.input_names)
        text += " " + n;
    for (const auto& alias : s.aliases)
        text += "\n" + alias.name + " is a link to " + alias.target;
    for (const auto& move : s.moves)
        text += "\n" + move.from + " is moved to " + move.to + " once piece " +
                std::to_string(move.after_piece) + " is made";
    text += "\nfail write " + std::to_string(s.fail_write_at) + ", input cut after byte shown " +
            std::to_string(s.cut_after_ready);
    return text;
}

std::string show(int status, int request, const std::string& error,
                 const std::vector<scripted::Piece>& pieces)
{
    std::string text = "status " + std::to_string(status) + ", break " + std::to_string(request) +
                       ", error '" + error + "', pieces:";
    for (const scripted::Piece& p : pieces)
        text += " " + p.name + "=" + std::to_string(p.bytes.size());
    return text;
}

// Bytes that differ from block to block, so that a lost, doubled or shifted
// byte shows: a slice of one long sequence, made once.
std::string pattern(size_t size, uint8_t seed)
{
    static const std::string sequence = [] {
        std::string bytes(400000 + 256 * 1031, '\0');
        uint32_t x = 1;
        for (char& c : bytes) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return bytes;
    }();
    return sequence.substr(size_t{seed} * 1031, size);
}

// A fault index: mostly never, else early, else anywhere in a long run.
int index(FuzzedDataProvider& p)
{
    if (!p.ConsumeBool())
        return scripted::never;
    return p.ConsumeBool() ? p.ConsumeIntegralInRange(0, 8) : p.ConsumeIntegralInRange(0, 800);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new StopOnFailure);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider p(data, size);

    int32_t maxlen = 0;
    switch (p.ConsumeIntegralInRange(0, 7)) {
    case 0:
        maxlen = 1;
        break;
    case 1:
        maxlen = p.ConsumeIntegralInRange(16383, 16385);
        break;
    case 2:
        maxlen = INT32_MAX;
        break;
    case 3:
        maxlen = p.ConsumeIntegralInRange<int32_t>(1, INT32_MAX);
        break;
    default:
        maxlen = p.ConsumeIntegralInRange(1, 70000);
        break;
    }
    // The length as a user might write it; with a third argument it is
    // ignored and the default holds.
    const char* const decorations[] = {"", " ", "+", "\t+"};
    std::vector<std::string> args = {filename, decorations[p.ConsumeIntegralInRange(0, 3)] +
                                                   std::to_string(maxlen) +
                                                   (p.ConsumeBool() ? "k" : "")};
    if (p.ConsumeIntegralInRange(0, 15) == 0) {
        args.push_back("third");
        maxlen = default_maxlen;
    }

    scripted::Script s;
    size_t length = 0;
    switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0:
        length = p.ConsumeIntegralInRange<size_t>(0, 100);
        break;
    case 1:
        length = p.ConsumeIntegralInRange<size_t>(0, 70000);
        break;
    case 2: {  // a whole number of pieces, give or take a byte or two
        const int64_t k = p.ConsumeIntegralInRange(0, piece_limit + 1);
        const int64_t around = k * maxlen + p.ConsumeIntegralInRange(-2, 2);
        length = static_cast<size_t>(std::clamp<int64_t>(around, 0, 400000));
        break;
    }
    default:
        length = p.ConsumeIntegralInRange<size_t>(0, 400000);
        break;
    }
    s.input = pattern(length, p.ConsumeIntegral<uint8_t>());
    s.size_known = p.ConsumeBool();
    for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n)
        s.read_sizes.push_back(p.ConsumeBool() ? p.ConsumeIntegralInRange(1, 20)
                                               : p.ConsumeIntegralInRange(1, 20000));
    s.fail_create_at = index(p);
    s.short_write_at = index(p);
    s.fail_write_at = index(p);
    s.fail_read_at = index(p);
    s.interrupt_read_at = index(p);
    s.fail_close_at = index(p);
    s.break_at_poll = index(p);
    if (p.ConsumeBool()) {
        s.transfer_bound = p.ConsumeBool() ? p.ConsumeIntegralInRange(1, 100)
                                           : p.ConsumeIntegralInRange(1, 1 << 20);
        s.fail_transfer_at = index(p);
        const int32_t failures[] = {platform::read_failed, platform::interrupted,
                                    platform::write_failed};
        s.transfer_failure = failures[p.ConsumeIntegralInRange(0, 2)];
        s.change_at_transfer = index(p);
        s.cut_after_ready = index(p);
    }
    s.interrupt_write_at = index(p);
    if (s.size_known && p.ConsumeIntegralInRange(0, 7) == 0)  // a size that is not the input's
        s.size_said = p.ConsumeIntegralInRange<long long>(0, 400000);
    if (const int named = index(p); named != scripted::never && named < piece_limit)
        s.input_names.push_back(piece_name(static_cast<size_t>(named)));
    for (int n = p.ConsumeIntegralInRange(0, 2); n > 0; --n)
        s.existing.push_back(piece_name(static_cast<size_t>(p.ConsumeIntegralInRange(0, 8))));
    if (const int named = index(p); named != scripted::never && named < piece_limit)
        s.aliases.push_back(
            {piece_name(static_cast<size_t>(named)),
             piece_name(static_cast<size_t>(p.ConsumeIntegralInRange(0, piece_limit - 1)))});
    // Another program gives a piece's file a later piece's name once it is
    // made.
    if (p.ConsumeIntegralInRange(0, 7) == 0) {
        const int made = p.ConsumeIntegralInRange(0, 8);
        s.moves.push_back({made, piece_name(static_cast<size_t>(made)),
                           piece_name(static_cast<size_t>(made + p.ConsumeIntegralInRange(1, 8)))});
    }
    // Reads or transfers of a few bytes each make a long input slow to run
    // and add nothing that a shorter one does not show.
    const bool tiny_steps =
        std::any_of(s.read_sizes.begin(), s.read_sizes.end(), [](int r) { return r <= 20; }) ||
        (s.transfer_bound > 0 && s.transfer_bound <= 100);
    if (tiny_steps && s.input.size() > 20000)
        s.input.resize(20000);

    const scripted::Outcome got = scripted::run(s, args);
    const std::string all = scripted::joined(got);

    std::vector<std::string> broken;
    auto check = [&](bool ok, const char* what) {
        if (!ok)
            broken.push_back(what);
    };
    // What holds whatever the fault.
    check(!got.input_written, "the input was written");
    check(got.input_opened, "the input was not opened");
    check(s.input.compare(0, all.size(), all) == 0 && all.size() <= s.input.size(),
          "the pieces joined are not a prefix of the input");
    check(got.pieces.size() <= piece_limit, "more than 676 pieces");
    for (size_t k = 0; k < got.pieces.size(); ++k) {
        check(got.pieces[k].name == piece_name(k), "a piece name out of order");
        const size_t held = got.pieces[k].bytes.size();
        check(held <= static_cast<size_t>(maxlen), "a piece longer than maxlen");
        check(k + 1 == got.pieces.size() || held == static_cast<size_t>(maxlen),
              "a piece before the last is not full");
    }
    check(got.most_open <= 2, "more than two files open at once");
    check(got.pieces_left_open == 0, "a piece left open at the end");
    if (got.status == 0) {
        check(got.error.empty(), "a message on success");
        check(all == s.input, "success without every byte in the pieces");
        check(got.pieces.empty() || !got.pieces.back().bytes.empty(), "an empty piece on success");
    } else if (got.status == -1) {
        check(got.break_request == break_request, "a wrong break");
    } else {
        check(got.status == 1, "a status other than 0, 1 or a break");
        const std::string last = got.pieces.empty() ? "" : got.pieces.back().name;
        const std::string next = piece_name(got.pieces.size());
        const bool named_clash = got.error.rfind("Error: piece '", 0) == 0 &&
                                 (got.error.find("' is the input file") != std::string::npos ||
                                  got.error.find("' is also piece 'DATA.") != std::string::npos);
        check(got.error == disk_full || got.error == read_error || got.error == too_many(maxlen) ||
                  got.error == changed || got.error == cannot_create(next) || named_clash,
              "a message that the program does not have");
    }

    // The exact run.
    const Expected want = Model(s, maxlen).run();
    bool same_pieces = want.pieces.size() == got.pieces.size();
    for (size_t k = 0; same_pieces && k < want.pieces.size(); ++k)
        same_pieces = want.pieces[k].name == got.pieces[k].name &&
                      want.pieces[k].bytes == got.pieces[k].bytes;
    check(want.status == got.status && want.break_request == got.break_request &&
              want.error == got.error && same_pieces,
          "the run differs from the model");

    if (!broken.empty()) {
        for (const std::string& b : broken)
            fprintf(stderr, "broken: %s\n", b.c_str());
        fprintf(stderr, "%s\ngot:  %s\nwant: %s\n", describe(s, args, maxlen).c_str(),
                show(got.status, got.break_request, got.error, got.pieces).c_str(),
                show(want.status, want.break_request, want.error, want.pieces).c_str());
        abort();
    }
    return 0;
}
