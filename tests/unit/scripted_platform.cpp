/*
 * Runs the command line in the test's own process against files held in memory. `run` resets one
 * global `state`, points it at the script and calls `run_command_line`; the functions of namespace
 * `platform` then answer from that script. They count their calls, compare each count with the
 * script's to choose where to fail, and note what happened in the outcome. A run ends when
 * `end_process` or `end_by_break` throws `Ended`, which `run` catches before it hands the outcome
 * back. As the state is shared, runs must not overlap.
 */
#include "scripted_platform.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "command_line.hpp"
#include "platform.hpp"

namespace scripted {
namespace {

// The file numbers: the input is 0, piece k is k + 1; the input opened for
// writing under a piece's name is other_file, and an earlier piece opened
// under another name is other_file + 1.
constexpr platform::File input_file = 0;
// Piece k has number k + 1, so the numbers stay apart only while a run holds at most 999 pieces.
constexpr platform::File other_file = 1000;

// Thrown in place of ending the process, so that the core's frames unwind back to `run`.
struct Ended {};

// `script` borrows the caller's object, so the platform functions may be called only while `run`
// is active. `made_new` runs parallel to `outcome.pieces`: the two grow and shrink together.
struct State {
    const Script* script = nullptr;
    Outcome outcome;
    size_t input_offset = 0;
    size_t input_end = 0;        // where the input ends now
    std::vector<bool> open;      // indexed by file number
    std::vector<bool> made_new;  // by piece
    int creates = 0;
    int writes = 0;
    int readies = 0;
    int piece_closes = 0;
    // Stays set for the rest of the run, so every later poll reports the request.
    bool break_pending = false;  // a request came during a write
} state;

// Opening a number that is already open counts once, as the files are counted by their flags.
void note_open(platform::File file)
{
    if (state.open.size() <= static_cast<size_t>(file))
        state.open.resize(static_cast<size_t>(file) + 1, false);
    state.open[static_cast<size_t>(file)] = true;
    const int now = static_cast<int>(std::count(state.open.begin(), state.open.end(), true));
    state.outcome.most_open = std::max(state.outcome.most_open, now);
}

bool is_open(platform::File file)
{
    // The sign is tested first: `no_file` is -1 and would become a huge index in the cast.
    return file >= 0 && static_cast<size_t>(file) < state.open.size() &&
           state.open[static_cast<size_t>(file)];
}

[[noreturn]] void end()
{
    // The counts are taken before the throw, so they show what the core itself had closed by then.
    // With the input and one piece open, `left_open` is 2 and `pieces_left_open` is 1.
    state.outcome.left_open =
        static_cast<int>(std::count(state.open.begin(), state.open.end(), true));
    state.outcome.pieces_left_open = state.outcome.left_open - (is_open(input_file) ? 1 : 0);
    throw Ended{};
}

}  // namespace

Outcome run(const Script& script, const std::vector<std::string>& arguments)
{
    state = State{};
    state.script = &script;
    state.input_end = script.input.size();
    // `argv` points into these strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> texts = {"carvex"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    // `argv[argc]` is null, as for a real `main`; `argc` does not count it.
    argv.push_back(nullptr);
    try {
        run_command_line(static_cast<int>(texts.size()), argv.data());
    } catch (const Ended&) {
    }
    return state.outcome;
}

std::string Script::first_link(const std::string& name) const
{
    // One step only: a target that is itself an alias is not followed further. The first alias of
    // that name wins.
    for (const auto& alias : aliases) {
        if (alias.name == name)
            return alias.target;
    }
    return name;
}

bool Script::there_before(const std::string& name) const
{
    // Both ends of an alias count as there. With b linked to a, b differs from its first link, and
    // the loop below finds a as a target.
    bool there = std::find(existing.begin(), existing.end(), name) != existing.end() ||
                 first_link(name) != name;
    for (const auto& alias : aliases)
        there = there || alias.target == name;
    return there;
}

bool Script::is_input(const std::string& name) const
{
    return std::find(input_names.begin(), input_names.end(), name) != input_names.end();
}

const Script::Move* Script::moved(const std::string& name, size_t pieces_made) const
{
    for (const auto& move : moves) {
        // A move with `after_piece` 0 takes effect as soon as one piece is made (1 > 0). The first
        // move that fits wins, and callers compare `to` with the name to learn which end matched.
        const bool done = pieces_made > static_cast<size_t>(move.after_piece);
        if (done && (move.to == name || move.from == name))
            return &move;
    }
    return nullptr;
}

std::string joined(const Outcome& outcome)
{
    std::string all;
    for (const Piece& piece : outcome.pieces)
        all += piece.bytes;
    return all;
}

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        // The unsigned product wraps at 32 bits, so the same bytes come on every call. The cast
        // keeps bits 23 to 30, since the low bits of such a generator repeat after few steps.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return bytes;
}

}  // namespace scripted

using scripted::state;

namespace {

// Whether a piece made by this run is the file of the name `first`.
bool made(const std::string& first)
{
    // First links are compared, so a piece made through a hard link is also found by its target's
    // name.
    for (const auto& piece : state.outcome.pieces) {
        if (state.script->first_link(piece.name) == first)
            return true;
    }
    return false;
}

// Files are told by the name of their first link.
platform::Identity identity(const std::string& name)
{
    platform::Identity id = {true, {}};
    const size_t hash = std::hash<std::string>{}(name);
    std::memcpy(id.bytes, &hash, std::min(sizeof hash, sizeof id.bytes));
    return id;
}

}  // namespace

namespace platform {

File open_input(const char* /*name*/)
{
    if (!state.script->input_exists)
        return no_file;
    state.outcome.input_opened = true;
    scripted::note_open(scripted::input_file);
    return scripted::input_file;
}

const scripted::Script::Move* moved(const std::string& name)
{
    // The number of pieces held so far is the clock by which moves take effect.
    return state.script->moved(name, state.outcome.pieces.size());
}

// A file is told by its name, the input's names, hard links and moves
// included; a name of nothing is not known.
Identity identity_of(File file, const char* name)
{
    EXPECT_TRUE(scripted::is_open(scripted::input_file));
    // A `create_piece` that the script makes fail looks its name up here too, so that name is also
    // listed.
    if (file == no_file && state.outcome.pieces.empty())
        state.outcome.identified.push_back(name);
    if (file != no_file) {
        EXPECT_TRUE(scripted::is_open(file));
    }
    // A move changes what a name stands for, not a piece already open. When a has moved to b,
    // looking up b gives a's identity and looking up a gives an unknown one, while a's open number
    // still gives a.
    const bool by_name = file == no_file || file == scripted::other_file + 1;
    if (const auto* move = moved(name); move != nullptr && by_name)
        return move->to == name ? identity(state.script->first_link(move->from)) : Identity{};
    const std::string first = state.script->first_link(name);
    // All the input's names share one fixed identity, so any two of them compare equal.
    if (file == scripted::input_file || state.script->is_input(first))
        return identity("the input");
    if (made(first) || state.script->there_before(first))
        return identity(first);
    return Identity{};
}

void identify(File file, const char* name, Identity& identity)
{
    identity = identity_of(file, name);
}

File create_piece(const char* name, bool& made_new, Identity& identity)
{
    made_new = false;
    // Failed creations count as well, and the identity is still filled in for the caller.
    if (state.creates++ == state.script->fail_create_at) {
        identity = identity_of(no_file, name);
        return no_file;
    }
    File file;
    const std::string first = state.script->first_link(name);
    const auto* move = moved(name);
    // The order matters: a name that a move gave away is settled before the links are asked, and
    // only the last branch adds a piece. The others return a number from `other_file` up, which
    // `write` and `empty_piece` report as `input_written`.
    if (move != nullptr && move->to == name) {
        file = scripted::other_file + 1;  // an earlier piece, moved here
    } else if (state.script->is_input(first)) {
        file = scripted::other_file;  // the input, opened for writing
    } else if (made(first)) {
        file = scripted::other_file + 1;  // an earlier piece under another name
    } else {
        made_new = !state.script->there_before(name);
        state.outcome.pieces.push_back({name, {}});
        state.made_new.push_back(made_new);
        // Taken after the push, so the first piece gets 1 and the input keeps 0.
        file = static_cast<File>(state.outcome.pieces.size());
    }
    // Must come before `identity_of`, which expects the file to be open.
    scripted::note_open(file);
    identity = identity_of(file, name);
    return file;
}

bool empty_piece(File piece)
{
    EXPECT_TRUE(scripted::is_open(piece));
    // Such a file is only noted as damaged; nothing is emptied, and the call still succeeds.
    if (piece >= scripted::other_file) {
        state.outcome.input_written = true;
        return true;
    }
    const size_t k = static_cast<size_t>(piece) - 1;
    EXPECT_FALSE(state.made_new.at(k)) << "emptied a piece that this run made";
    state.outcome.emptied.push_back(state.outcome.pieces.at(k).name);
    return true;
}

void remove_piece(const char* name, const Identity& made)
{
    // Only the newest piece can be removed, under the name and identity it was made with, and
    // after it is closed. Its number is then free for the next piece.
    auto& pieces = state.outcome.pieces;
    EXPECT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().name, name);
    const Identity mine = identity(state.script->first_link(name));
    EXPECT_EQ(std::memcmp(made.bytes, mine.bytes, sizeof made.bytes), 0)
        << "removed with the identity of another file";
    EXPECT_TRUE(state.made_new.back()) << "removed a file that was there before the run";
    // The newest piece's number equals the count of pieces.
    EXPECT_FALSE(scripted::is_open(static_cast<File>(pieces.size())));
    if (!pieces.back().bytes.empty())
        return;  // bytes that the count did not tell: kept
    state.outcome.removed.push_back(name);
    pieces.pop_back();
    state.made_new.pop_back();
}

int64_t size_of(File /*file*/)
{
    if (!state.script->size_known)
        return unknown_size;
    // A stated size of 0 is honoured; only a negative one falls back to the input's full length,
    // which a later cut does not change.
    if (state.script->size_said >= 0)
        return state.script->size_said;
    return static_cast<int64_t>(state.script->input.size());
}

int32_t read(File file, char* block, uint16_t count)
{
    EXPECT_TRUE(scripted::is_open(file));
    // Failed and interrupted reads count too, but leave the offset alone, so the next read starts
    // at the same byte.
    const int n = state.outcome.reads++;
    if (n == state.script->fail_read_at)
        return read_failed;
    if (n == state.script->interrupt_read_at)
        return interrupted;
    size_t most = count;
    const auto& sizes = state.script->read_sizes;
    // The list starts over when used up: with sizes 3 and 5, reads 0, 1 and 2 return at most 3, 5
    // and 3 bytes.
    if (!sizes.empty())
        most = std::min(most, static_cast<size_t>(sizes[static_cast<size_t>(n) % sizes.size()]));
    // Measured to `input_end`, so a cut input reads as ended, with a result of 0.
    const size_t got = std::min(most, state.input_end - state.input_offset);
    std::copy_n(state.script->input.data() + state.input_offset, got, block);
    state.input_offset += got;
    return static_cast<int32_t>(got);
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    EXPECT_GT(count, 0u) << "a write of no bytes";
    EXPECT_TRUE(scripted::is_open(file));
    if (file == scripted::input_file || file >= scripted::other_file) {
        state.outcome.input_written = true;
        return write_failed;
    }
    std::string& piece = state.outcome.pieces.at(static_cast<size_t>(file) - 1).bytes;
    const int n = state.writes++;
    if (n == state.script->fail_write_at)
        return write_failed;
    // Half is rounded down, so 5 bytes store 2. A short write returns that number; an interrupted
    // one stores the same bytes but returns only `interrupted`, and the request waits for the next
    // poll.
    if (n == state.script->short_write_at || n == state.script->interrupt_write_at) {
        piece.append(bytes, count / 2);
        if (n == state.script->short_write_at)
            return count / 2;
        state.break_pending = true;
        return interrupted;
    }
    piece.append(bytes, count);
    return count;
}

bool byte_ready(File input)
{
    EXPECT_EQ(input, scripted::input_file);
    if (state.script->transfer_bound == 0 || state.input_offset >= state.input_end)
        return false;
    // Only calls that find a byte are counted. After the cut this call still answers true, yet the
    // next read returns 0.
    if (state.readies++ == state.script->cut_after_ready)
        state.input_end = state.input_offset;  // cut right after it was seen
    return true;
}

int32_t transfer(File input, File piece, int32_t most)
{
    EXPECT_EQ(input, scripted::input_file);
    EXPECT_TRUE(scripted::is_open(piece));
    EXPECT_LT(piece, scripted::other_file) << "a transfer into a file that is no piece";
    // A negative `most` would turn into a huge size in the cast below.
    EXPECT_GT(most, 0);
    const scripted::Script& script = *state.script;
    if (script.transfer_bound == 0)
        return transfer_refused;
    const int n = state.outcome.transfers++;
    if (n == script.fail_transfer_at)
        return script.transfer_failure;
    // The smallest limit wins: with `most` 100, a bound of 64 and 10 bytes left, 10 are moved.
    const size_t count =
        std::min({static_cast<size_t>(most), static_cast<size_t>(script.transfer_bound),
                  state.input_end - state.input_offset});
    if (count == 0)
        return transfer_refused;  // the end of the input: the block's read tells
    // Returns before the append and the offset change, so neither the piece nor the input position
    // moves.
    if (n == script.change_at_transfer)
        return input_changed;  // what it moved is taken back
    state.outcome.pieces.at(static_cast<size_t>(piece) - 1)
        .bytes.append(script.input, state.input_offset, count);
    state.input_offset += count;
    return static_cast<int32_t>(count);
}

bool close(File file)
{
    EXPECT_TRUE(scripted::is_open(file));
    // Marked closed even when the result below reports failure, so a failed close does not count
    // as left open.
    state.open[static_cast<size_t>(file)] = false;
    if (file == scripted::input_file || file >= scripted::other_file)
        return true;
    return state.piece_closes++ != state.script->fail_close_at;
}

void write_error(const char* text, size_t length)
{
    state.outcome.error.append(text, length);
}

int poll_break()
{
    // The count stands first so that it rises even when a request is already pending.
    // `break_at_poll` answers a single poll.
    const bool request =
        state.outcome.polls++ == state.script->break_at_poll || state.break_pending;
    return request ? 15 : 0;
}

void end_process(int status)
{
    state.outcome.status = status;
    scripted::end();
}

void end_by_break(int request)
{
    // `status` keeps its -1 here, which tells this ending from `end_process`.
    state.outcome.break_request = request;
    scripted::end();
}

}  // namespace platform
