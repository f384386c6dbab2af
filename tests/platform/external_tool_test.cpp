/*
 * Runs real programs through the system tool runner and checks what comes back in the ToolResult:
 * output, exit code, time-out or start failure. The tests cover which program a name leads to,
 * what a child gets as arguments, input and environment, and when the runner stops waiting. The
 * planted-tool cases change the working folder and PATH of the whole test process, so their
 * fixture puts both back after each case.
 */
#include "platform/external_tool.h"
#include "support/test_support.h"

#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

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
    // printf repeats its format for each argument, so six arguments give six bracket pairs: a lost
    // empty one or a split "two words" would change the count.
    const ToolResult result = run("printf", {"[%s]", args[0], args[1], args[2], args[3], args[4], args[5]});
    EXPECT_EQ(result.out, "[][two words][$(touch pwned)][`id`][a'b\"c][ünï 😀]");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// A PATH value and a working folder that holds a fake "env" and a fake "bin/env", both leaving a mark when run.
struct PlantedPath {
    const char* name;
    // Set as PATH just as it stands; an empty or relative entry in it leads into the working
    // folder, where the fakes lie.
    const char* path;
};

void PrintTo(const PlantedPath& value, std::ostream* out) {
    *out << "PATH=\"" << value.path << "\"";
}

class PlantedTool : public ::testing::TestWithParam<PlantedPath> {
protected:
    void SetUp() override {
        const std::string fake = "#!/bin/sh\necho ran > '" + (folder_ / "planted-ran").string() + "'\necho planted\n";
        std::filesystem::create_directory(folder_ / "bin");
        for (const char* name : {"env", "bin/env", "ozmi-planted-tool", "bin/ozmi-planted-tool"}) {
            test::write_file(folder_ / name, fake);
            // Without the execute right a search would pass over the fakes, and the test would
            // prove nothing.
            std::filesystem::permissions(folder_ / name, std::filesystem::perms::owner_all);
        }
        previous_folder_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
        path_.emplace("PATH", GetParam().path);
    }
    void TearDown() override {
        // Undoes SetUp in reverse, and leaves the temporary folder before the fixture's members
        // are destroyed.
        path_.reset();
        std::filesystem::current_path(previous_folder_);
    }
    bool planted_ran() const { return std::filesystem::exists(folder_ / "planted-ran"); }

    test::TempDir folder_;
    std::filesystem::path previous_folder_;
    std::optional<test::ScopedVariable> path_;
};

TEST_P(PlantedTool, TheRealToolRunsAndTheOneInTheWorkingFolderNever) {
    // The real env must be found for each PATH value, the empty one included, so the lookup cannot
    // rest on PATH alone.
    const ToolResult real = run("env", {}, 10s);
    ASSERT_TRUE(real.succeeded()) << real.start_error;
    EXPECT_THAT(real.out, Not(HasSubstr("planted")));
    EXPECT_TRUE(system_tool_runner().is_installed("env"));

    // Only in the working folder: not found at all, and not by a relative path either.
    for (const std::string program : {"ozmi-planted-tool", "./env", "bin/env"}) {
        EXPECT_FALSE(run(program, {}, 10s).started) << program;
        EXPECT_FALSE(system_tool_runner().is_installed(program)) << program;
    }
    // A child that searches PATH itself finds no working folder in it either.
    EXPECT_FALSE(run("which", {"ozmi-planted-tool"}, 10s).succeeded());
    EXPECT_FALSE(run("sh", {"-c", "ozmi-planted-tool"}, 10s).succeeded());
    // The added newline lets PATH match even as the first line, while a name that merely ends in
    // PATH does not match.
    const std::string environment = "\n" + real.out;
    const auto path_at = environment.find("\nPATH=");
    ASSERT_NE(path_at, std::string::npos);
    // Skips the 6 characters of "\nPATH=" and stops at the next newline: for "\nPATH=/usr/bin\n"
    // path_at is 0, the newline is at 14 and the length is 14 - 0 - 6 = 8.
    std::istringstream child_path(environment.substr(path_at + 6, environment.find('\n', path_at + 1) - path_at - 6));
    for (std::string folder; std::getline(child_path, folder, ':');)
        EXPECT_TRUE(folder.starts_with('/')) << "child PATH entry '" << folder << "'";
    EXPECT_FALSE(planted_ran());
}

INSTANTIATE_TEST_SUITE_P(PathValues, PlantedTool,
                         ::testing::Values(PlantedPath{"Empty", ""}, PlantedPath{"LeadingEmptyEntry", ":/usr/bin"},
                                           PlantedPath{"TrailingEmptyEntry", "/usr/bin:"},
                                           PlantedPath{"Dot", ".:/usr/bin"},
                                           PlantedPath{"RelativeFolder", "bin:/usr/bin"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class KeyVariable : public ::testing::TestWithParam<const char*> {};

// Looks for the value and for the name, so neither a copy under another name nor an emptied
// variable gets by.
TEST_P(KeyVariable, NeverReachesAChild) {
    const test::ScopedVariable key(GetParam(), "secret-value-of-the-key");
    const test::ScopedVariable neighbour("OZMI_SPEECH_ENDPOINT", "wss://127.0.0.1:1/speech");
    const ToolResult result = run("env", {}, 10s);
    ASSERT_TRUE(result.succeeded()) << result.start_error;
    EXPECT_THAT(result.out, Not(HasSubstr("secret-value-of-the-key")));
    EXPECT_THAT(result.out, Not(HasSubstr(std::string(GetParam()) + "=")));
    // Only the keys are held back: the rest of the environment is the child's as before.
    EXPECT_THAT(result.out, HasSubstr("OZMI_SPEECH_ENDPOINT=wss://127.0.0.1:1/speech"));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyVariable,
                         ::testing::Values("OZMI_SPEECH_KEY", "OZMI_API_KEY", "OPENAI_API_KEY", "MIXPANEL_TOKEN",
                                           "GA4_API_SECRET"));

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
    // exec keeps the process id, so the id the shell wrote is that of the sleep that gets killed.
    // The text echoed before the limit must survive the kill.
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
    // cat writes while it reads, and 3 MB is far more than a pipe holds by default, so the runner
    // must feed and drain side by side or both ends would block.
    const ToolResult result = run("cat", {}, 20s, input);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out.size(), input.size());
    // Compared as a bool, so a failure does not print megabytes of text.
    EXPECT_TRUE(result.out == input);
}

TEST(ToolRunner, DoesNotWaitForAGrandchildThatKeepsThePipesOpen) {
    const auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and keeps it open for 20 s; waiting for end of
    // file there would run into the 10 s limit.
    const ToolResult result = run("sh", {"-c", "sleep 20 & echo parent done"}, 10s);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "parent done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "returned when the child ended, not the grandchild";
}

TEST(ToolRunner, AChildThatStopsReadingItsInputDoesNotHang) {
    // true ends without reading, so most of the 4 MB cannot be delivered; the broken pipe must
    // count neither as a failure nor as a time-out.
    const ToolResult result = run("true", {}, 10s, std::string(4'000'000, 'x'));
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.timed_out);
}

} // namespace
} // namespace ozmi
