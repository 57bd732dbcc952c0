// The Windows platform on its own, for what wine cannot make happen: it has
// no Ctrl-Break event and no close event to send, so these tests call the
// console control handler as the system would. Ctrl-C itself, the identity
// of files, device names and the full disk are shown for real by
// run_wine_cases.py.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform.hpp"
#include "windows/windows_platform.hpp"

namespace {

// A named pipe that the test writes and the platform opens as its input: a
// slow input, whose read waits until bytes come.
struct SlowInput {
    std::wstring name;
    HANDLE server = INVALID_HANDLE_VALUE;

    SlowInput()
    {
        name = L"\\\\.\\pipe\\carvex-test-" + std::to_wstring(GetCurrentProcessId());
        server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                  4096, 4096, 0, nullptr);
    }
    ~SlowInput()
    {
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
    }
    std::string utf8_name() const
    {
        return std::string(name.begin(), name.end());  // plain ASCII
    }
    void send(const char* bytes, DWORD count)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server, bytes, count, &written, nullptr));
        ASSERT_EQ(written, count);
    }
};

// Sends `event` to the handler, from a thread of its own as the system does,
// once the main thread has had time to begin its wait.
std::thread later(DWORD event)
{
    std::thread sender([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        windows_platform::console_event(event);
    });
    return sender;
}

// A break request that comes while the read of a slow input waits ends the
// wait; bytes that came before it were read, and the poll then reports it.
void expect_break_ends_a_waiting_read(DWORD event)
{
    SlowInput pipe;
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE) << GetLastError();
    const platform::File input = platform::open_input(pipe.utf8_name().c_str());
    ASSERT_NE(input, platform::no_file) << GetLastError();
    EXPECT_EQ(platform::size_of(input), platform::unknown_size);
    EXPECT_EQ(platform::poll_break(), 0);

    pipe.send("abcde", 5);
    char block[16384];
    ASSERT_EQ(platform::read(input, block, sizeof block), 5);
    EXPECT_EQ(std::string(block, 5), "abcde");

    std::thread sender = later(event);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::read(input, block, sizeof block), platform::interrupted);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_NE(platform::poll_break(), 0);
    // A close event's handler never returns: the process ends under it.
    if (event == CTRL_CLOSE_EVENT)
        sender.detach();
    else
        sender.join();

    // The pipe is still usable: the split loop would poll and end the run,
    // but bytes sent afterwards are not lost to the cancelled read.
    pipe.send("fg", 2);
    EXPECT_EQ(platform::read(input, block, sizeof block), 2);
    EXPECT_EQ(std::string(block, 2), "fg");
}

// Each test starts from the platform's first state: no input, no request.
class WindowsBreak : public testing::Test {
protected:
    void SetUp() override
    {
        windows_platform::state = windows_platform::State{};
    }
};

TEST_F(WindowsBreak, CtrlBreakEndsTheWaitForASlowInput)
{
    expect_break_ends_a_waiting_read(CTRL_BREAK_EVENT);
}

TEST_F(WindowsBreak, CloseEventEndsTheWaitAndHoldsTheProcessForThePoll)
{
    expect_break_ends_a_waiting_read(CTRL_CLOSE_EVENT);
}

// Once the split loop has closed its piece, the run ends with the status of a
// console program ended by Ctrl-C, whichever event asked (a close event's
// handler still waiting in its thread).
TEST(WindowsBreakDeathTest, EndsWithTheStatusOfCtrlC)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const DWORD event :
         {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
        SCOPED_TRACE(event);
        EXPECT_EXIT(
            {
                std::thread sender = later(event);
                sender.detach();
                int request = 0;
                while ((request = platform::poll_break()) == 0)
                    Sleep(1);
                platform::end_by_break(request);
            },
            testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
    }
}

}  // namespace

// The arguments reach the core as UTF-8; a lone surrogate, which UTF-8 cannot
// spell, becomes bytes that are not UTF-8, so that no other file is opened in
// its place (a replacement character would name x\uFFFD.bin).
TEST(WindowsNames, ALoneSurrogateNamesNoOtherFile)
{
    const struct {
        const wchar_t* wide;
        const char* bytes;
    } cases[] = {
        {L"donn\u00e9es.bin",
         "donn\xC3\xA9"
         "es.bin"},
        {L"\u65e5\u672c.bin", "\xE6\x97\xA5\xE6\x9C\xAC.bin"},
        {L"\xD83D\xDE00.bin", "\xF0\x9F\x98\x80.bin"},  // a pair: one code point
        {L"x\xD800.bin", "x\xED\xA0\x80.bin"},
        {L"x\xDC00", "x\xED\xB0\x80"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(windows_platform::utf8_of(c.wide), c.bytes);

    wchar_t folder[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    const std::wstring other = std::wstring(folder) + L"x\uFFFD.bin";
    HANDLE file = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    const std::wstring lone = std::wstring(folder) + L"x\xD800.bin";
    EXPECT_EQ(platform::open_input(windows_platform::utf8_of(lone.c_str())), platform::no_file);
    DeleteFileW(other.c_str());
}
