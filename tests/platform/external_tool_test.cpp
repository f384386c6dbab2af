#include "platform/external_tool.h"
#include "support/test_support.h"

#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

ToolResult run(std::string program, std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit = {},
               std::string input = {}) {
    return system_tool_runner().run({std::move(program), std::move(args), limit, std::move(input)});
}

TEST(ToolRunner, CapturesOutputErrorAndExitStatus) {
    const ToolResult result = run("sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err");
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(run("true", {}).succeeded());
}

TEST(ToolRunner, PassesArgumentsAsTheyAreWithoutAShell) {
    const std::vector<std::string> args = {"", "two words", "$(touch pwned)", "`id`", "a'b\"c", "ünï 😀"};
    test::TempDir temp;
    const ToolResult result = run("printf", {"[%s]", args[0], args[1], args[2], args[3], args[4], args[5]});
    EXPECT_EQ(result.out, "[][two words][$(touch pwned)][`id`][a'b\"c][ünï 😀]");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ToolRunner, AProgramThatCannotStartIsReportedNotThrown) {
    const ToolResult result = run("ozmi-no-such-tool", {"x"});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.succeeded());
    EXPECT_THAT(result.start_error, HasSubstr("ozmi-no-such-tool"));
    EXPECT_FALSE(system_tool_runner().is_installed("ozmi-no-such-tool"));
    EXPECT_TRUE(system_tool_runner().is_installed("sh"));
    EXPECT_TRUE(system_tool_runner().is_installed("/bin/sh"));
}

TEST(ToolRunner, KillsAndReapsAChildThatOutlivesItsTimeLimit) {
    test::TempDir temp;
    const auto pid_file = temp / "pid";
    const ToolResult result =
        run("sh", {"-c", "echo $$ > " + pid_file.string() + "; echo partial; exec sleep 30"}, 300ms);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.out, "partial\n");
    const int pid = std::stoi(test::read_file(pid_file));
    // Reaped: not even a zombie is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ToolRunner, FeedsStandardInputAsDataOfAnySize) {
    std::string input;
    for (int i = 0; input.size() < 3'000'000; ++i)
        input += "line " + std::to_string(i) + " \"$(x)\" `y` ünï\n";
    const ToolResult result = run("cat", {}, 20s, input);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out.size(), input.size());
    EXPECT_TRUE(result.out == input);
}

TEST(ToolRunner, DoesNotWaitForAGrandchildThatKeepsThePipesOpen) {
    const auto started = std::chrono::steady_clock::now();
    const ToolResult result = run("sh", {"-c", "sleep 20 & echo parent done"}, 10s);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "parent done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "returned when the child ended, not the grandchild";
}

TEST(ToolRunner, AChildThatStopsReadingItsInputDoesNotHang) {
    const ToolResult result = run("true", {}, 10s, std::string(4'000'000, 'x'));
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.timed_out);
}

} // namespace
} // namespace ozmi
