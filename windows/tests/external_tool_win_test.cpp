#include "platform/external_tool.h"
#include "target_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string target() {
    return test::target_program().string();
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        parts.push_back(text.substr(begin, end - begin));
    return parts;
}

TEST(Win32ToolRunner, ArgumentsArriveAsTheyWereGiven) {
    const std::vector<std::string> args = {
        "plain", "two words", "", "\"quoted\"", "back\\slash", "trailing\\", "\\\\server\\share\\", "a\\\"b",
        "tab\tinside", "ünïcödé ₂ 😀", "$env:PATH; & | > <",
    };
    std::vector<std::string> command = {"args"};
    command.insert(command.end(), args.begin(), args.end());
    const ToolResult result = system_tool_runner().run({target(), command, 20s, {}});
    ASSERT_TRUE(result.succeeded()) << result.start_error << result.err;
    EXPECT_THAT(split_nul(result.out), ElementsAreArray(args));
}

TEST(Win32ToolRunner, FeedsTheInputAndCollectsBothOutputs) {
    // Larger than a pipe's buffer both ways, so that writing and reading must take turns.
    std::string input;
    for (int i = 0; input.size() < 300 * 1024; ++i)
        input += "line " + std::to_string(i) + " ünï 😀\r\n";
    const ToolResult echoed = system_tool_runner().run({target(), {"cat"}, 30s, input});
    ASSERT_TRUE(echoed.succeeded()) << echoed.start_error;
    EXPECT_EQ(echoed.out, input);

    const ToolResult failed = system_tool_runner().run({target(), {"exit", "3"}, 20s, {}});
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.succeeded());
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_EQ(failed.out, "leaving\n");
    EXPECT_EQ(failed.err, "to stderr\n");
}

TEST(Win32ToolRunner, AChildPastItsTimeLimitIsStopped) {
    const ToolResult result = system_tool_runner().run({target(), {"sleep"}, 300ms, {}});
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_FALSE(result.succeeded());
}

TEST(Win32ToolRunner, DoesNotWaitForAGrandchildThatHoldsThePipes) {
    // Without a time limit: a runner that waited for the pipes to close would wait for the grandchild's end.
    const ToolResult result = system_tool_runner().run({target(), {"grandchild"}, std::nullopt, {}});
    ASSERT_TRUE(result.succeeded()) << result.start_error;
    EXPECT_EQ(result.out.rfind("parent done ", 0), 0u) << result.out;
    // Under Wine the grandchild also holds the test runner's own output open: it must not outlive the test.
    const DWORD grandchild = static_cast<DWORD>(std::stoul(result.out.substr(12)));
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchild)) {
        TerminateProcess(process, 0);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
}

TEST(Win32ToolRunner, AProgramThatIsNotThereDoesNotStart) {
    for (const std::string program : {"ozmi-no-such-program", "C:\\no\\such\\folder\\tool.exe"}) {
        const ToolResult result = system_tool_runner().run({program, {}, 5s, {}});
        EXPECT_FALSE(result.started) << program;
        EXPECT_THAT(result.start_error, HasSubstr(program));
        EXPECT_FALSE(system_tool_runner().is_installed(program));
    }
}

TEST(Win32ToolRunner, FindsProgramsOnPathWithOrWithoutTheirExtension) {
    for (const std::string& program : std::vector<std::string>{"cmd", "cmd.exe", target()})
        EXPECT_TRUE(system_tool_runner().is_installed(program)) << program;
    const ToolResult result = system_tool_runner().run({"cmd", {"/c", "echo", "hi"}, 20s, {}});
    ASSERT_TRUE(result.succeeded()) << result.start_error;
    EXPECT_THAT(result.out, HasSubstr("hi"));
}

} // namespace
} // namespace ozmi
