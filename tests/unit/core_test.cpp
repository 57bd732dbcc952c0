// The core driven through the scripted platform: every path of the command
// line and the split loop, without a real fault.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "format.hpp"
#include "piece_names.hpp"
#include "platform.hpp"
#include "scripted_platform.hpp"

namespace {

using scripted::never;
using scripted::Outcome;
using scripted::pattern;
using scripted::Script;

const std::string usage_tail =
    "filename -- the file to be split apart\n"
    "maxlen   -- maximum length of output file(s).\n";

std::string usage(const std::string& maxlen)
{
    return "Usage: carvex filename [maxlen=" + maxlen + "]\n" + usage_tail;
}

std::vector<size_t> sizes_of(const Outcome& outcome)
{
    std::vector<size_t> sizes;
    for (const auto& piece : outcome.pieces)
        sizes.push_back(piece.bytes.size());
    return sizes;
}

// A run that ended as `status` says with `error`, leaving pieces of these
// sizes that hold a prefix of `input`, and no piece open.
void expect_end(const Outcome& outcome, int status, const std::string& error,
                const std::vector<size_t>& pieces, const std::string& input, const char* what)
{
    EXPECT_EQ(outcome.status, status) << what;
    EXPECT_EQ(outcome.error, error) << what;
    EXPECT_EQ(sizes_of(outcome), pieces) << what;
    const std::string all = scripted::joined(outcome);
    EXPECT_TRUE(all == input.substr(0, all.size())) << what << ": not a prefix of the input";
    EXPECT_EQ(outcome.pieces_left_open, 0) << what;
}

TEST(ReadLength, FollowsTheDecimalRule)
{
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"20000", 20000},
        {"64k", 64},
        {" \t\n\v\f\r42", 42},
        {"+7", 7},
        {"-7", -7},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"+-5", 0},
        {" - 5", 0},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967297", 1},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999", 1661992959},  // its low 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_length(c.text), c.value) << '"' << c.text << '"';
}

TEST(Format, PlaceholdersAndBounds)
{
    char field[40];
    EXPECT_EQ(format(field, sizeof field, "%s.%c%c", "DATA", 'a', 'z'), 7u);
    EXPECT_STREQ(field, "DATA.az");
    format(field, sizeof field, "[%ld] [%ld] [%ld]", 0L, -2147483647L - 1, 2147483647L);
    EXPECT_STREQ(field, "[0] [-2147483648] [2147483647]");
    format(field, sizeof field, "100%%");
    EXPECT_STREQ(field, "100%");

    // A text longer than its field is cut, ends with a zero and reports its
    // whole length; nothing past the field is touched.
    char small[8];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(format(small, 5, "%s", "ABCDEFGH"), 8u);
    EXPECT_STREQ(small, "ABCD");
    EXPECT_EQ(small[5], '#');
}

TEST(PieceNames, SuffixCountsFromAaToZz)
{
    const struct {
        int16_t number;
        const char* name;
    } cases[] = {{0, "DATA.aa"},  {1, "DATA.ab"},  {25, "DATA.az"}, {26, "DATA.ba"},
                 {27, "DATA.bb"}, {51, "DATA.bz"}, {52, "DATA.ca"}, {675, "DATA.zz"}};
    char field[40];
    for (const auto& c : cases) {
        form_piece_name("DATA", c.number, field, sizeof field);
        EXPECT_STREQ(field, c.name) << c.number;
    }
}

TEST(PieceNames, BaseNameEndsAtTheFirstDot)
{
    const struct {
        const char* filename;
        const char* base;
    } cases[] = {
        {"DATA.ZIP", "DATA"},
        {"ARCHIVE", "ARCHIVE"},
        {"backup.tar.gz", "backup"},
        {"C:\\MY.DIR\\DATA.ZIP", "C:\\MY"},
        {"..\\DATA.ZIP", ""},
        {"./backup.tar", ""},
        {"dir/sub/file", "dir/sub/file"},
    };
    char field[40];
    for (const auto& c : cases) {
        form_base_name(c.filename, field, sizeof field);
        EXPECT_STREQ(field, c.base) << c.filename;
        EXPECT_EQ(base_name_length(c.filename), std::strlen(c.base));
    }
}

TEST(PieceNames, NamesFitTheirFields)
{
    const std::string name39(39, 'N');
    const std::string name40(40, 'N');
    const std::string base36 = std::string(36, 'B') + ".X";
    const std::string base37 = std::string(37, 'B') + ".X";
    EXPECT_TRUE(names_fit("DATA.ZIP", 40));
    EXPECT_TRUE(names_fit((std::string(36, 'B') + ".XY").c_str(), 40));
    EXPECT_FALSE(names_fit(name39.c_str(), 40))
        << "39 without a dot: the piece name needs 42 bytes";
    EXPECT_FALSE(names_fit(name40.c_str(), 40));
    EXPECT_TRUE(names_fit(base36.c_str(), 40));
    EXPECT_FALSE(names_fit(base37.c_str(), 40));
    EXPECT_TRUE(names_fit((std::string(2, 'B') + "." + std::string(36, 'E')).c_str(), 40));
    EXPECT_FALSE(names_fit((std::string(2, 'B') + "." + std::string(37, 'E')).c_str(), 40));
}

// The command line: what each argument vector gets, before and instead of a
// split.
TEST(CommandLine, UsageStatusAndOpen)
{
    const struct {
        std::vector<std::string> arguments;
        bool input_exists;
        int status;
        std::string error;
        bool input_opened;
    } cases[] = {
        {{}, true, 0, usage("1455360"), false},
        {{"DATA.BIN", "0"}, true, 0, usage("0"), false},
        {{"DATA.BIN", "abc"}, true, 0, usage("0"), false},
        {{"DATA.BIN", ""}, true, 0, usage("0"), false},
        {{"DATA.BIN", "4294967296"}, true, 0, usage("0"), false},
        {{"MISSING.TXT", "0"}, false, 0, usage("0"), false},
        {{"DATA.BIN", "-5"}, true, 1, usage("-5"), false},
        {{"DATA.BIN", "2147483648"}, true, 1, usage("-2147483648"), false},
        {{"MISSING.TXT"}, false, 1, "Error: unable to open 'MISSING.TXT'", false},
        {{"MISSING.TXT", "100"}, false, 1, "Error: unable to open 'MISSING.TXT'", false},
        {{"DATA.BIN"}, true, 0, "", true},
        {{"DATA.BIN", "1000", "x"}, true, 0, "", true},
    };
    for (const auto& c : cases) {
        Script script;
        script.input_exists = c.input_exists;
        script.input = "x";
        const Outcome outcome = scripted::run(script, c.arguments);
        const std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << label;
        EXPECT_EQ(outcome.error, c.error) << label;
        EXPECT_EQ(outcome.input_opened, c.input_opened) << label;
    }
}

TEST(CommandLine, LengthComesOnlyFromExactlyTwoArguments)
{
    Script script;
    script.input = pattern(3000);
    EXPECT_EQ(sizes_of(scripted::run(script, {"DATA.BIN", "64k"})).front(), 64u);
    EXPECT_EQ(sizes_of(scripted::run(script, {"DATA.BIN", "1000", "third"})),
              std::vector<size_t>{3000});
    EXPECT_EQ(sizes_of(scripted::run(script, {"DATA.BIN", "1000", "1000", "1000"})),
              std::vector<size_t>{3000});
}

TEST(CommandLine, RefusesANameThatDoesNotFitBeforeOpeningIt)
{
    Script script;
    const std::string long_name(4096, 'n');
    const Outcome outcome = scripted::run(script, {long_name});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, "Error: name '" + long_name + "' is too long");
    EXPECT_FALSE(outcome.input_opened);

    // A long name that fits goes through whole.
    const std::string fits = std::string(4000, 'n') + ".bin";
    script.input = "abc";
    const Outcome split = scripted::run(script, {fits});
    EXPECT_EQ(split.status, 0);
    ASSERT_EQ(split.pieces.size(), 1u);
    EXPECT_EQ(split.pieces[0].name, std::string(4000, 'n') + ".aa");
}

// The split loop: sizes, names and bytes of the pieces.
TEST(SplitLoop, PiecesHoldTheInputInOrder)
{
    const struct {
        const char* what;
        size_t input;
        const char* maxlen;
        std::vector<size_t> pieces;
    } cases[] = {
        {"empty input", 0, "100", {}},
        {"one byte", 1, "100", {1}},
        {"less than maxlen", 99, "100", {99}},
        {"exactly maxlen", 100, "100", {100}},
        {"exact multiple", 300, "100", {100, 100, 100}},
        {"one over", 301, "100", {100, 100, 100, 1}},
        {"the DATA.ZIP example", 50000, "20000", {20000, 20000, 10000}},
        {"block size", 3 * 16384 + 5, "16384", {16384, 16384, 16384, 5}},
        {"block size less one", 3 * 16384, "16383", {16383, 16383, 16383, 3}},
        {"block size plus one", 3 * 16384 + 10, "16385", {16385, 16385, 16385, 7}},
        {"default size", 1455360 + 7, "1455360", {1455360, 7}},
        {"huge maxlen", 40000, "2147483647", {40000}},
    };
    // Through the block alone, and with the system moving the rest of each
    // piece in transfers of a few sizes.
    for (const int transfer_bound : {0, 1, 5000, 1 << 20}) {
        for (const auto& c : cases) {
            Script script;
            script.input = pattern(c.input);
            script.transfer_bound = transfer_bound;
            const Outcome outcome = scripted::run(script, {"DATA.ZIP", c.maxlen});
            EXPECT_EQ(outcome.status, 0) << c.what;
            EXPECT_EQ(outcome.error, "") << c.what;
            EXPECT_EQ(sizes_of(outcome), c.pieces) << c.what;
            EXPECT_EQ(scripted::joined(outcome), script.input) << c.what;
            EXPECT_EQ(outcome.pieces_left_open, 0) << c.what;
            EXPECT_LE(outcome.most_open, 2) << c.what;
        }
    }
}

TEST(SplitLoop, TheDataZipExampleReadsBlocksAndPollsBeforeEachRead)
{
    Script script;
    script.input = pattern(50000);
    const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
    ASSERT_EQ(outcome.pieces.size(), 3u);
    EXPECT_EQ(outcome.pieces[0].name, "DATA.aa");
    EXPECT_EQ(outcome.pieces[1].name, "DATA.ab");
    EXPECT_EQ(outcome.pieces[2].name, "DATA.ac");
    EXPECT_EQ(outcome.reads, 5);  // 16384, 16384, 16384, 848, then none
    EXPECT_EQ(outcome.polls, 5);
}

TEST(SplitLoop, ShortReadsAreCarriedOnWithoutLoss)
{
    Script script;
    script.input = pattern(10000);
    script.read_sizes = {1, 7, 999, 16384, 3};
    const Outcome outcome = scripted::run(script, {"DATA.ZIP", "1000"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(sizes_of(outcome), std::vector<size_t>(10, 1000));
    EXPECT_EQ(scripted::joined(outcome), script.input);
}

TEST(SplitLoop, EveryByteItsOwnPieceUpTo676)
{
    Script script;
    script.input = pattern(676);
    const Outcome outcome = scripted::run(script, {"X", "1"});
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.pieces.size(), 676u);
    EXPECT_EQ(outcome.pieces.front().name, "X.aa");
    EXPECT_EQ(outcome.pieces[26].name, "X.ba");
    EXPECT_EQ(outcome.pieces.back().name, "X.zz");
    EXPECT_EQ(scripted::joined(outcome), script.input);
}

TEST(SplitLoop, MoreThan676Pieces)
{
    Script script;
    script.input = pattern(677);
    const std::string message = "Error: 'X.BIN' needs more than 676 pieces of 1 bytes";

    // A size known in advance refuses before any piece exists.
    Outcome outcome = scripted::run(script, {"X.BIN", "1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, message);
    EXPECT_TRUE(outcome.pieces.empty());
    EXPECT_EQ(outcome.left_open, 0);

    // From a pipe, 676 full pieces are made before the 677th is refused.
    script.size_known = false;
    outcome = scripted::run(script, {"X.BIN", "1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, message);
    EXPECT_EQ(outcome.pieces.size(), 676u);
    EXPECT_EQ(scripted::joined(outcome), script.input.substr(0, 676));
    EXPECT_EQ(outcome.left_open, 0);

    // Exactly 676 pieces' worth of bytes from a known size is fine.
    script.size_known = true;
    script.input = pattern(676 * 3);
    EXPECT_EQ(scripted::run(script, {"X.BIN", "3"}).status, 0);
}

// Failures: one message, every file closed, status 1, and what was written
// stays exactly as it was taken.
TEST(SplitLoop, Failures)
{
    const std::string input = pattern(50000);
    const struct {
        const char* what;
        int Script::*fault;      // the fault to arrange ...
        int at;                  // ... at this call
        const char* input_name;  // or a piece name that is the input itself
        std::string error;
        std::vector<size_t> pieces;
    } cases[] = {
        {"the first piece cannot be created",
         &Script::fail_create_at,
         0,
         "",
         "Error: unable to open 'DATA.aa'. Too many open files?",
         {}},
        {"a later piece cannot be created",
         &Script::fail_create_at,
         2,
         "",
         "Error: unable to open 'DATA.ac'. Too many open files?",
         {20000, 20000}},
        {"the first write is short",
         &Script::short_write_at,
         0,
         "",
         "Error: write failed. Disk full?",
         {8192}},
        // A piece that took no byte is removed.
        {"the first write takes nothing",
         &Script::fail_write_at,
         0,
         "",
         "Error: write failed. Disk full?",
         {}},
        {"the first write to a later piece takes nothing",
         &Script::fail_write_at,
         2,
         "",
         "Error: write failed. Disk full?",
         {20000}},
        // The writes go 16384, 3616, 12768, ...
        {"a write in the middle is short",
         &Script::short_write_at,
         2,
         "",
         "Error: write failed. Disk full?",
         {20000, 6384}},
        {"a full piece fails at its close",
         &Script::fail_close_at,
         0,
         "",
         "Error: write failed. Disk full?",
         {20000}},
        {"the last piece fails at its close",
         &Script::fail_close_at,
         2,
         "",
         "Error: write failed. Disk full?",
         {20000, 20000, 10000}},
        {"the first read fails",
         &Script::fail_read_at,
         0,
         "",
         "Error: unable to read 'DATA.ZIP'",
         {}},
        {"a later read fails",
         &Script::fail_read_at,
         2,
         "",
         "Error: unable to read 'DATA.ZIP'",
         {20000, 12768}},
        {"the first piece is the input",
         nullptr,
         0,
         "DATA.aa",
         "Error: piece 'DATA.aa' is the input file",
         {}},
        {"a later piece is the input",
         nullptr,
         0,
         "DATA.ab",
         "Error: piece 'DATA.ab' is the input file",
         {}},
    };
    for (const auto& c : cases) {
        Script script;
        script.input = input;
        if (c.fault != nullptr)
            script.*c.fault = c.at;
        else
            script.input_names = {c.input_name};
        const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
        expect_end(outcome, 1, c.error, c.pieces, input, c.what);
        EXPECT_EQ(outcome.left_open, 0) << c.what;
        EXPECT_FALSE(outcome.input_written) << c.what;
    }
}

TEST(SplitLoop, TransferFailures)
{
    const std::string input = pattern(50000);
    const struct {
        const char* what;
        int fail_at;
        int result;
        const char* existing;  // a file there before the run
        int status;
        std::string error;
        std::vector<size_t> pieces;
        std::vector<std::string> removed;
    } cases[] = {
        // Transfers of 1000 fill each piece, 20 of them a piece.
        {"the disk fills in a transfer",
         2,
         platform::write_failed,
         "",
         1,
         "Error: write failed. Disk full?",
         {2000},
         {}},
        {"the disk is full at a new piece",
         20,
         platform::write_failed,
         "",
         1,
         "Error: write failed. Disk full?",
         {20000},
         {"DATA.ab"}},
        {"the disk is full at a piece that was there",
         20,
         platform::write_failed,
         "DATA.ab",
         1,
         "Error: write failed. Disk full?",
         {20000, 0},
         {}},
        {"a read fails in a transfer",
         25,
         platform::read_failed,
         "",
         1,
         "Error: unable to read 'DATA.ZIP'",
         {20000, 5000},
         {}},
        {"a transfer is interrupted",
         25,
         platform::interrupted,
         "",
         0,
         "",
         {20000, 20000, 10000},
         {}},
    };
    for (const auto& c : cases) {
        Script script;
        script.input = input;
        script.transfer_bound = 1000;
        script.fail_transfer_at = c.fail_at;
        script.transfer_failure = c.result;
        if (*c.existing != '\0')
            script.existing = {c.existing};
        const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
        expect_end(outcome, c.status, c.error, c.pieces, input, c.what);
        EXPECT_EQ(outcome.removed, c.removed) << c.what;
    }
}

// A piece name that is already the input or an earlier piece: refused before
// any piece exists when the size is known, and when the piece is due when it
// is not; a name the run never reaches does no harm.
TEST(SplitLoop, NamesThatAreFilesOfTheRun)
{
    const std::string input = pattern(50000);
    const std::string is_input = "Error: piece 'DATA.ab' is the input file";
    const std::string is_earlier = "Error: piece 'DATA.ab' is also piece 'DATA.aa'";
    const struct {
        const char* what;
        const char* input_name;
        int alias_of;  // DATA.ab is the file of this piece, or never
        bool size_known;
        int status;
        std::string error;
        std::vector<size_t> pieces;
        std::vector<std::string> identified;
    } cases[] = {
        {"input, known size", "DATA.ab", never, true, 1, is_input, {}, {"DATA.aa", "DATA.ab"}},
        {"input, from a pipe", "DATA.ab", never, false, 1, is_input, {20000}, {}},
        {"input never reached",
         "DATA.ad",
         never,
         true,
         0,
         "",
         {20000, 20000, 10000},
         {"DATA.aa", "DATA.ab", "DATA.ac"}},
        {"earlier piece, known size", "", 0, true, 1, is_earlier, {}, {"DATA.aa", "DATA.ab"}},
        {"earlier piece, from a pipe", "", 0, false, 1, is_earlier, {20000}, {}},
    };
    for (const int transfer_bound : {0, 1000}) {
        for (const auto& c : cases) {
            Script script;
            script.input = input;
            script.transfer_bound = transfer_bound;
            script.size_known = c.size_known;
            script.input_names = {c.input_name};
            if (c.alias_of != never)
                script.aliases = {{"DATA.ab", "DATA.aa"}};
            const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
            expect_end(outcome, c.status, c.error, c.pieces, input, c.what);
            EXPECT_EQ(outcome.identified, c.identified) << c.what;
            EXPECT_FALSE(outcome.input_written) << c.what;
        }
    }
}

// A piece that another program gives a later piece's name while the run
// goes on (renamed, or linked and its first name removed) is still that
// piece: the later name is refused, though the earlier name leads nowhere.
TEST(SplitLoop, APieceMovedUnderALaterNameIsRefused)
{
    const std::string input = pattern(50000);
    for (const int transfer_bound : {0, 1000}) {
        for (const bool size_known : {true, false}) {
            Script script;
            script.input = input;
            script.transfer_bound = transfer_bound;
            script.size_known = size_known;
            script.moves = {{0, "DATA.aa", "DATA.ac"}};
            const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
            expect_end(outcome, 1, "Error: piece 'DATA.ac' is also piece 'DATA.aa'", {20000, 20000},
                       input, size_known ? "size known" : "from a pipe");
            EXPECT_FALSE(outcome.input_written);
            EXPECT_TRUE(outcome.emptied.empty());
        }
    }
}

// The size that the system gives against what the input holds when it is
// read: a shorter input leaves no empty piece, a longer one is split whole,
// and an input that the platform sees shrink under a transfer fails the run.
TEST(SplitLoop, AnInputThatIsNotTheSizeItSaid)
{
    const std::string input = pattern(40000);
    for (const int transfer_bound : {0, 1000, 1 << 20}) {
        Script script;
        script.input = input;
        script.transfer_bound = transfer_bound;
        script.size_said = 60000;  // three pieces foreseen, two of them held
        Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
        EXPECT_EQ(outcome.status, 0) << transfer_bound;
        EXPECT_EQ(sizes_of(outcome), (std::vector<size_t>{20000, 20000})) << transfer_bound;
        EXPECT_EQ(scripted::joined(outcome), input) << transfer_bound;

        script.size_said = 10000;
        outcome = scripted::run(script, {"DATA.ZIP", "20000"});
        EXPECT_EQ(outcome.status, 0) << transfer_bound;
        EXPECT_EQ(scripted::joined(outcome), input) << transfer_bound;
        EXPECT_TRUE(outcome.removed.empty()) << transfer_bound;
    }

    // Pieces are made only for a byte that the input shows: a size that
    // says more makes no empty piece, and a file of the name of a piece due
    // by the size is left as it is.
    Script script;
    script.input = input;
    script.transfer_bound = 1000;
    script.size_said = 60000;
    const Outcome shorter = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(sizes_of(shorter), (std::vector<size_t>{20000, 20000}));
    EXPECT_TRUE(shorter.removed.empty());
    script.existing = {"DATA.ac"};
    const Outcome kept = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(kept.status, 0);
    EXPECT_TRUE(kept.emptied.empty());
    EXPECT_EQ(sizes_of(kept), (std::vector<size_t>{20000, 20000}));
    script.existing = {"DATA.ab"};
    const Outcome overwritten = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(overwritten.emptied, std::vector<std::string>{"DATA.ab"});
    EXPECT_TRUE(scripted::joined(overwritten) == input);

    // A byte that the input showed for a new piece and then lost: the run
    // fails, and the piece made for it is removed; a file that was there
    // stays, emptied.
    script.size_said = -1;
    script.cut_after_ready = 1;  // the first byte of DATA.ab
    for (const bool there : {false, true}) {
        script.existing = there ? std::vector<std::string>{"DATA.ab"} : std::vector<std::string>{};
        const Outcome lost = scripted::run(script, {"DATA.ZIP", "20000"});
        EXPECT_EQ(lost.status, 1) << there;
        EXPECT_EQ(lost.error, "Error: 'DATA.ZIP' changed while it was being split") << there;
        EXPECT_EQ(sizes_of(lost),
                  there ? (std::vector<size_t>{20000, 0}) : std::vector<size_t>{20000});
        EXPECT_EQ(lost.removed,
                  there ? std::vector<std::string>{} : std::vector<std::string>{"DATA.ab"});
        EXPECT_EQ(lost.left_open, 0) << there;
    }
    script.cut_after_ready = never;
    script.existing.clear();

    script.size_said = -1;
    script.change_at_transfer = 20;  // in the second piece
    const Outcome changed = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.error, "Error: 'DATA.ZIP' changed while it was being split");
    EXPECT_EQ(changed.left_open, 0);
    EXPECT_EQ(sizes_of(changed).front(), 20000u);
}

TEST(SplitLoop, BreakRequestWhileAPieceTakesNoMore)
{
    Script script;
    script.input = pattern(50000);
    script.interrupt_write_at = 2;  // the writes go 16384, 3616, 12768, ...
    const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.break_request, 15);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(sizes_of(outcome), (std::vector<size_t>{20000, 6384}));
    EXPECT_TRUE(scripted::joined(outcome) == script.input.substr(0, 26384));
    EXPECT_EQ(outcome.pieces_left_open, 0);
}

TEST(SplitLoop, BreakRequestAtAPollKeepsEveryByteRead)
{
    for (int poll = 0; poll < 5; ++poll) {
        Script script;
        script.input = pattern(50000);
        script.break_at_poll = poll;
        const Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
        EXPECT_EQ(outcome.status, -1) << poll;
        EXPECT_EQ(outcome.break_request, 15) << poll;
        EXPECT_EQ(outcome.error, "") << poll;
        EXPECT_EQ(outcome.reads, poll) << "no read after the request";
        const size_t read = std::min<size_t>(50000, 16384u * static_cast<size_t>(poll));
        EXPECT_EQ(scripted::joined(outcome), script.input.substr(0, read)) << poll;
        EXPECT_EQ(outcome.pieces_left_open, 0) << poll;
    }
}

TEST(SplitLoop, AnInterruptedReadPollsAgain)
{
    Script script;
    script.input = pattern(50000);
    script.interrupt_read_at = 1;
    Outcome outcome = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(scripted::joined(outcome), script.input);
    EXPECT_EQ(outcome.polls, outcome.reads);

    script.break_at_poll = 2;  // the poll right after the interrupted read
    outcome = scripted::run(script, {"DATA.ZIP", "20000"});
    EXPECT_EQ(outcome.break_request, 15);
    EXPECT_EQ(scripted::joined(outcome), script.input.substr(0, 16384));
}

}  // namespace
