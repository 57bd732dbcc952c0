#include "scripted_platform.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "command_line.hpp"
#include "platform.hpp"

namespace scripted {
namespace {

// The file numbers: the input is 0, piece k is k + 1.
constexpr platform::File input_file = 0;

struct Ended {};

struct State {
    const Script* script = nullptr;
    Outcome outcome;
    size_t input_offset = 0;
    std::vector<bool> open;  // indexed by file number
    int writes = 0;
    int piece_closes = 0;
    bool break_pending = false;  // a request came during a write
} state;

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
    return file >= 0 && static_cast<size_t>(file) < state.open.size() &&
           state.open[static_cast<size_t>(file)];
}

[[noreturn]] void end()
{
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
    std::vector<std::string> texts = {"carvex"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    try {
        run_command_line(static_cast<int>(texts.size()), argv.data());
    } catch (const Ended&) {
    }
    return state.outcome;
}

std::string joined(const Outcome& outcome)
{
    std::string all;
    for (const Piece& piece : outcome.pieces)
        all += piece.bytes;
    return all;
}

}  // namespace scripted

using scripted::state;

namespace platform {

File open_input(const char* /*name*/)
{
    if (!state.script->input_exists)
        return no_file;
    state.outcome.input_opened = true;
    scripted::note_open(scripted::input_file);
    return scripted::input_file;
}

namespace {

// What the script makes of a piece name before piece `number` is made.
int16_t clash_of(const char* name, int16_t number)
{
    EXPECT_TRUE(scripted::is_open(scripted::input_file));
    EXPECT_GE(number, 0);
    EXPECT_LT(number, most_pieces);
    const auto& names = state.script->input_names;
    if (std::find(names.begin(), names.end(), name) != names.end())
        return the_input;
    for (const auto& alias : state.script->aliases) {
        if (alias.name == name && alias.piece < number)
            return static_cast<int16_t>(alias.piece);
    }
    return not_ours;
}

}  // namespace

int16_t identify(const char* name, int16_t number)
{
    EXPECT_TRUE(state.outcome.pieces.empty()) << "looked at after the first piece";
    state.outcome.identified.push_back(name);
    return clash_of(name, number);
}

namespace {

File make_piece(const char* name, int16_t number, bool ahead, int16_t& clash)
{
    EXPECT_EQ(static_cast<size_t>(number), state.outcome.pieces.size());
    clash = clash_of(name, number);
    if (clash != not_ours)
        return no_file;
    const auto& existing = state.script->existing;
    if (std::find(existing.begin(), existing.end(), name) != existing.end()) {
        if (ahead) {
            clash = exists;
            return no_file;
        }
        state.outcome.emptied.push_back(name);
    }
    if (static_cast<int>(state.outcome.pieces.size()) == state.script->fail_create_at)
        return no_file;
    state.outcome.pieces.push_back({name, {}});
    const File file = static_cast<File>(state.outcome.pieces.size());
    scripted::note_open(file);
    return file;
}

}  // namespace

File create_piece(const char* name, int16_t number, int16_t& clash)
{
    return make_piece(name, number, false, clash);
}

File create_piece_ahead(const char* name, int16_t number, int16_t& clash)
{
    return make_piece(name, number, true, clash);
}

void remove_piece(const char* name)
{
    auto& pieces = state.outcome.pieces;
    const auto& emptied = state.outcome.emptied;
    EXPECT_TRUE(std::find(emptied.begin(), emptied.end(), name) == emptied.end())
        << "removed a file that was there before the run";
    EXPECT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().name, name);
    EXPECT_FALSE(scripted::is_open(static_cast<File>(pieces.size())));
    if (!pieces.back().bytes.empty())
        return;  // a piece that took bytes stays
    state.outcome.removed.push_back(name);
    pieces.pop_back();
}

int64_t size_of(File /*file*/)
{
    if (!state.script->size_known)
        return unknown_size;
    if (state.script->size_said >= 0)
        return state.script->size_said;
    return static_cast<int64_t>(state.script->input.size());
}

int32_t read(File file, char* block, uint16_t count)
{
    EXPECT_TRUE(scripted::is_open(file));
    const int n = state.outcome.reads++;
    if (n == state.script->fail_read_at)
        return read_failed;
    if (n == state.script->interrupt_read_at)
        return interrupted;
    size_t most = count;
    const auto& sizes = state.script->read_sizes;
    if (!sizes.empty())
        most = std::min(most, static_cast<size_t>(sizes[static_cast<size_t>(n) % sizes.size()]));
    const std::string& input = state.script->input;
    const size_t got = std::min(most, input.size() - state.input_offset);
    std::copy_n(input.data() + state.input_offset, got, block);
    state.input_offset += got;
    return static_cast<int32_t>(got);
}

int32_t write(File file, const char* bytes, uint16_t count)
{
    EXPECT_GT(count, 0u) << "a write of no bytes";
    if (file == scripted::input_file) {
        state.outcome.input_written = true;
        return write_failed;
    }
    EXPECT_TRUE(scripted::is_open(file));
    std::string& piece = state.outcome.pieces.at(static_cast<size_t>(file) - 1).bytes;
    const int n = state.writes++;
    if (n == state.script->short_write_at || n == state.script->interrupt_write_at) {
        piece.append(bytes, count / 2);
        if (n == state.script->short_write_at)
            return write_failed;
        state.break_pending = true;
        return interrupted;
    }
    piece.append(bytes, count);
    return count;
}

int32_t transfer(File input, File piece, int32_t most)
{
    EXPECT_EQ(input, scripted::input_file);
    EXPECT_TRUE(scripted::is_open(piece));
    EXPECT_GT(most, 0);
    const scripted::Script& script = *state.script;
    if (script.transfer_bound == 0)
        return transfer_refused;
    const int n = state.outcome.transfers++;
    size_t count = std::min({static_cast<size_t>(most), static_cast<size_t>(script.transfer_bound),
                             script.input.size() - state.input_offset});
    const bool fails = n == script.fail_transfer_at;
    if (fails)  // an interrupted transfer has moved nothing; a failed one, half
        count = script.transfer_failure == platform::interrupted ? 0 : count / 2;
    state.outcome.pieces.at(static_cast<size_t>(piece) - 1)
        .bytes.append(script.input, state.input_offset, count);
    state.input_offset += count;
    if (n == script.change_at_transfer)
        return input_changed;
    return fails ? script.transfer_failure : static_cast<int32_t>(count);
}

bool close(File file)
{
    EXPECT_TRUE(scripted::is_open(file));
    state.open[static_cast<size_t>(file)] = false;
    if (file == scripted::input_file)
        return true;
    return state.piece_closes++ != state.script->fail_close_at;
}

void write_error(const char* text, size_t length)
{
    state.outcome.error.append(text, length);
}

int poll_console()
{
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
    state.outcome.break_request = request;
    scripted::end();
}

}  // namespace platform
