// Inputs that once made fuzz_split find a fault, kept as the scripts they
// decode to. The fault: an unfilled piece made ahead of its first byte was
// removed on a way out where it was not this run's or not empty. The bytes
// of each input are given with its test; fuzz_split runs them unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.hpp"
#include "scripted_platform.hpp"

namespace {

using scripted::Outcome;
using scripted::pattern;
using scripted::Script;

// Nothing of the run is left open, no file that was there before it is
// removed or written, and the pieces joined are a prefix of the input.
void expect_clean(const Outcome& outcome, const Script& script)
{
    EXPECT_EQ(outcome.pieces_left_open, 0);
    EXPECT_FALSE(outcome.input_written);
    const std::string all = scripted::joined(outcome);
    EXPECT_EQ(all, script.input.substr(0, all.size()));
}

// 04 00 2f e5 2f 2f da d0 2f 00 00 01 00 68 21 57 57 3a 00 00 00 01 00 00
// 21 57 57 3a 57 65 00 41: 110066 bytes of a known size at " 16383k", the
// seventh read failing, a break at the 48th poll, DATA.ac the input itself.
TEST(Findings, TheInputAsALaterPieceWithAFailedReadBehind)
{
    Script script;
    script.input = pattern(110066);
    script.fail_read_at = 6;
    script.break_at_poll = 47;
    script.input_names = {"DATA.ac"};
    const Outcome refused = scripted::run(script, {"DATA.ZIP", " 16383k"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, "Error: piece 'DATA.ac' is the input file");
    EXPECT_TRUE(refused.pieces.empty());
    EXPECT_TRUE(refused.removed.empty());
    EXPECT_TRUE(refused.emptied.empty());
    EXPECT_EQ(refused.reads, 0);
    expect_clean(refused, script);

    // The same schedule with no name of the input: the failed read ends the
    // run with the six full pieces and the six bytes that the last read
    // before it gave, none of them removed.
    script.input_names.clear();
    const Outcome failed = scripted::run(script, {"DATA.ZIP", " 16383k"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.error, "Error: unable to read 'DATA.ZIP'");
    ASSERT_EQ(failed.pieces.size(), 7u);
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(failed.pieces[k].bytes.size(), 16383u) << k;
    EXPECT_EQ(failed.pieces[6].bytes.size(), 6u);
    EXPECT_TRUE(failed.removed.empty());
    expect_clean(failed, script);
}

// fc c0 46 ff ff ff ff ff ff ff 06 1a 08 ff 00 00 00 00 00 00 1e 00 54 41
// 3a 2e 7a 0f 67 00 03 70 01 c7 40 c7 c7 c7 c7 c7: 20000 bytes whose size
// the system gives as 0, at "\t+2808", reads of 14914 and 31, transfers of
// at most 56 bytes of which the fourth fails as a read.
TEST(Findings, AFailedTransferKeepsWhatTheEarlierOnesMoved)
{
    Script script;
    script.input = pattern(20000);
    script.size_said = 0;
    script.read_sizes = {14914, 31};
    script.break_at_poll = 254;
    script.transfer_bound = 56;
    script.fail_transfer_at = 3;
    script.transfer_failure = platform::read_failed;
    const Outcome outcome = scripted::run(script, {"DATA.ZIP", "\t+2808"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, "Error: unable to read 'DATA.ZIP'");
    EXPECT_EQ(outcome.transfers, 4);
    ASSERT_EQ(outcome.pieces.size(), 1u);
    EXPECT_EQ(outcome.pieces[0].name, "DATA.aa");
    EXPECT_EQ(outcome.pieces[0].bytes, script.input.substr(0, 3 * 56));
    EXPECT_TRUE(outcome.removed.empty());
    expect_clean(outcome, script);
}

}  // namespace
