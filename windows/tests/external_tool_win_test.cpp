/*
 * Runs a helper program, and cmd, through the Win32 tool runner and checks what the child receives
 * and what comes back: arguments, input, both outputs, exit code, time limit and environment. The
 * first argument tells the helper which mode to play, such as echoing its input or sleeping. The
 * later tests change PATH and the working folder of this process, which is what the runner's
 * program search depends on, and put them back afterwards.
 */
#include "platform/external_tool.h"
#include "base/win32_text.h"
#include "target_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string target() {
    return test::target_program().string();
}

// Each part ends at a NUL and anything after the last one is dropped, so "a\0\0b\0" gives "a", ""
// and "b". Empty arguments therefore survive the comparison.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        parts.push_back(text.substr(begin, end - begin));
    return parts;
}

TEST(Win32ToolRunner, ArgumentsArriveAsTheyWereGiven) {
    // Windows hands a child one command line, which it splits again itself, so quotes and the
    // backslashes before them need escaping: a\"b has to travel as a\\\"b. A trailing backslash
    // inside added quotes would otherwise swallow the closing quote.
    const std::vector<std::string> args = {
        "plain", "two words", "", "\"quoted\"", "back\\slash", "trailing\\", "\\\\server\\share\\", "a\\\"b",
        "tab\tinside", "ünïcödé ₂ 😀", "$env:PATH; & | > <",
    };
    // The mode word goes first and is not echoed, which is why the comparison below uses args
    // alone.
    std::vector<std::string> command = {"args"};
    command.insert(command.end(), args.begin(), args.end());
    const ToolResult result = system_tool_runner().run({target(), command, 20s, {}});
    ASSERT_TRUE(result.succeeded()) << result.start_error << result.err;
    EXPECT_THAT(split_nul(result.out), ElementsAreArray(args));
}

TEST(Win32ToolRunner, FeedsTheInputAndCollectsBothOutputs) {
    // Larger than a pipe's buffer both ways, so that writing and reading must take turns.
    std::string input;
    // Adds lines until the input reaches 307200 bytes. A runner that wrote everything before
    // reading would block, with the child stuck on its own full output pipe; the time limit turns
    // that into a failure.
    for (int i = 0; input.size() < 300 * 1024; ++i)
        input += "line " + std::to_string(i) + " ünï 😀\r\n";
    const ToolResult echoed = system_tool_runner().run({target(), {"cat"}, 30s, input});
    ASSERT_TRUE(echoed.succeeded()) << echoed.start_error;
    EXPECT_EQ(echoed.out, input);

    // A non-zero exit still counts as started, and both outputs are kept apart and returned.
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
    // A stopped child has no exit code of its own, so -1 is reported while started stays true.
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_FALSE(result.succeeded());
}

TEST(Win32ToolRunner, DoesNotWaitForAGrandchildThatHoldsThePipes) {
    // Without a time limit: a runner that waited for the pipes to close would wait for the grandchild's end.
    const ToolResult result = system_tool_runner().run({target(), {"grandchild"}, std::nullopt, {}});
    ASSERT_TRUE(result.succeeded()) << result.start_error;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check.
    // The prefix is 12 characters long, which is where the process id begins below.
    EXPECT_EQ(result.out.rfind("parent done ", 0), 0u) << result.out;
    // Under Wine the grandchild also holds the test runner's own output open: it must not outlive the test.
    const DWORD grandchild = static_cast<DWORD>(std::stoul(result.out.substr(12)));
    // The open fails if the grandchild has already ended, and then there is nothing to stop.
    // Termination is asynchronous, hence the wait before the handle is closed.
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchild)) {
        TerminateProcess(process, 0);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
}

TEST(Win32ToolRunner, AProgramThatIsNotThereDoesNotStart) {
    // One name has to be searched for, the other is a full path; the start error must repeat
    // either as it was given.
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

// A working folder that holds a stand-in named cmd.exe, and another one in its relative "bin" folder: copies of
// the target program, which answer "/c" with "unknown mode" and status 64.
class PlantedTool : public ::testing::TestWithParam<const wchar_t*> {
protected:
    // The copies are made before the working folder changes, and the old folder is noted before it
    // is left. PATH is changed last.
    void SetUp() override {
        std::filesystem::create_directories(folder_.path() / L"bin");
        for (const wchar_t* name : {L"cmd.exe", L"bin\\cmd.exe", L"ozmi-planted.exe", L"bin\\ozmi-planted.exe"})
            std::filesystem::copy_file(test::target_program(), folder_.path() / name);
        previous_folder_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
        wchar_t system[MAX_PATH];
        // The call returns the length without the terminator, which is just what the string
        // constructor needs.
        system_ = std::wstring(system, GetSystemDirectoryW(system, MAX_PATH));
        std::wstring path = GetParam();
        // ".;SYSTEM" has its six letters replaced from position 2 on. The empty value has no
        // placeholder and stays empty, so cmd must be found without any help from PATH.
        if (const auto at = path.find(L"SYSTEM"); at != std::wstring::npos)
            path.replace(at, 6, system_);
        path_.emplace(L"PATH", path);
    }
    // The working folder has to be left before folder_ is destroyed, since Windows does not remove
    // a folder that is a process's current one.
    void TearDown() override {
        path_.reset();
        std::filesystem::current_path(previous_folder_);
    }

    test::TempFolder folder_;
    std::filesystem::path previous_folder_;
    std::wstring system_;
    // Optional because its value is known in SetUp at the earliest and it must end in TearDown,
    // before the fixture itself does.
    std::optional<test::ScopedVariable> path_;
};

TEST_P(PlantedTool, TheRealToolRunsAndTheOneInTheWorkingFolderNever) {
    const ToolResult real = system_tool_runner().run({"cmd", {"/c", "echo", "real"}, 20s, {}});
    ASSERT_TRUE(real.succeeded()) << real.start_error << real.err;
    EXPECT_THAT(real.out, HasSubstr("real"));
    // These files do exist relative to the working folder, so a refusal shows that neither a
    // relative name nor a relative PATH entry is followed.
    for (const std::string program : {"ozmi-planted", ".\\cmd.exe", "bin\\cmd"}) {
        EXPECT_FALSE(system_tool_runner().run({program, {}, 20s, {}}).started) << program;
        EXPECT_FALSE(system_tool_runner().is_installed(program)) << program;
    }
}

// The value "SYSTEM" stands for the system folder.
INSTANTIATE_TEST_SUITE_P(PathValues, PlantedTool,
                         ::testing::Values(L"", L";SYSTEM", L"SYSTEM;", L".;SYSTEM", L"bin;SYSTEM"));

TEST(Win32ToolRunner, ChildrenSeeNeitherTheKeysNorARelativePathEntry) {
    const std::vector<const wchar_t*> keys = {L"OZMI_SPEECH_KEY", L"OZMI_API_KEY", L"OPENAI_API_KEY",
                                              L"MIXPANEL_TOKEN", L"GA4_API_SECRET"};
    // One recognisable value is shared by the keys, so a single search of the child's listing
    // finds a leak under whatever name.
    std::vector<std::unique_ptr<test::ScopedVariable>> set;
    for (const wchar_t* key : keys)
        set.push_back(std::make_unique<test::ScopedVariable>(key, L"secret-value-of-the-key"));
    // An ordinary setting with the same prefix must still arrive, so dropping everything that
    // starts with OZMI_ would fail here.
    const test::ScopedVariable neighbour(L"OZMI_SPEECH_ENDPOINT", L"wss://127.0.0.1:1/speech");
    wchar_t system[MAX_PATH];
    const std::wstring system_folder(system, GetSystemDirectoryW(system, MAX_PATH));
    const test::ScopedVariable path(L"PATH", L".;bin;" + system_folder);

    const ToolResult result = system_tool_runner().run({"cmd", {"/c", "set"}, 20s, {}});
    ASSERT_TRUE(result.succeeded()) << result.start_error;
    EXPECT_THAT(result.out, Not(HasSubstr("secret-value-of-the-key")));
    for (const wchar_t* key : keys)
        EXPECT_THAT(result.out, Not(HasSubstr(win32::narrow(key) + "="))) << win32::narrow(key);
    EXPECT_THAT(result.out, HasSubstr("OZMI_SPEECH_ENDPOINT=wss://127.0.0.1:1/speech"));
    // The "=" in front and the line end behind pin the whole value: with ".;bin;" still present, a
    // semicolon would stand before the folder.
    EXPECT_THAT(result.out, HasSubstr("=" + win32::narrow(system_folder) + "\r\n"))
        << "the child's PATH holds the absolute folder alone";
}

} // namespace
} // namespace ozmi
