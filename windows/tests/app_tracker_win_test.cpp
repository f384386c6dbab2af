/*
 * Starts two helper programs with two visible windows each and checks how their windows become
 * application names. One test reads the window source directly. The other two put an AppTracker on
 * top of it, once with a real source and once with none, where the names come from the running
 * processes. The helpers are shared by the suite, so they must report "ready" before a test counts
 * anything.
 */
#include "dictation/app_tracker.h"
#include "target_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace ozmi {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Everything written to std::cout while it lives.
class CapturedOutput {
public:
    // Installing the new buffer returns the old one, so one call both redirects std::cout and
    // saves what the destructor puts back.
    CapturedOutput() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~CapturedOutput() { std::cout.rdbuf(previous_); }
    std::string text() const { return captured_.str(); }

private:
    // Must stay declared before previous_, whose initializer already uses this stream's buffer.
    std::ostringstream captured_;
    std::streambuf* previous_;
};

// A null source is allowed: the tracker then warns while it is being constructed and falls back to
// processes.
AppTracker windows_tracker(std::shared_ptr<WindowsWindowSource> windows) {
    return AppTracker(OsFamily::Windows, {&system_process_table(), &system_tool_runner(), nullptr, std::move(windows)});
}

// Two programs with two visible windows each, named as the tracker's suffix rule cares about.
class OpenWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        upper_ = new test::TargetProcess({L"windows", L"2", L"Upper"}, test::target_copy(L"FOO.EXE"));
        lower_ = new test::TargetProcess({L"windows", L"2", L"Lower"}, test::target_copy(L"chrome.exe"));
        ASSERT_EQ(upper_->read_line(), "ready");
        ASSERT_EQ(lower_->read_line(), "ready");
    }
    static void TearDownTestSuite() {
        delete upper_;
        delete lower_;
    }
    static test::TargetProcess* upper_;
    static test::TargetProcess* lower_;
};

test::TargetProcess* OpenWindows::upper_ = nullptr;
test::TargetProcess* OpenWindows::lower_ = nullptr;

TEST_F(OpenWindows, TheWindowSourceSeesEveryVisibleTopLevelWindow) {
    const auto source = make_win32_window_source();
    ASSERT_NE(source, nullptr);
    const std::vector<int> pids = source->visible_window_pids();
    // The source gives one entry per window, not per process, so a program with two windows
    // appears twice. Removing duplicates is left to the tracker.
    EXPECT_EQ(std::count(pids.begin(), pids.end(), upper_->pid()), 2);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), lower_->pid()), 2);
}

TEST_F(OpenWindows, TwoWindowsOfOneProgramGiveOneNameAndOnlyTheLowerCaseSuffixGoes) {
    CapturedOutput output;
    AppTracker tracker = windows_tracker(make_win32_window_source());
    const auto names = tracker.get_all_open_applications();
    EXPECT_EQ(std::count(names.begin(), names.end(), "FOO.EXE"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "chrome"), 1);
    EXPECT_THAT(names, Not(Contains("chrome.exe")));
    EXPECT_THAT(names, Not(Contains("FOO")));
    // The order is by character code, so "FOO.EXE" comes before "chrome": 'F' is 0x46 and 'c' is
    // 0x63.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_THAT(output.text(), IsEmpty());
}

TEST_F(OpenWindows, WithoutTheWindowFunctionsTheProcessesCountButNotTheSystemOnes) {
    CapturedOutput output;
    AppTracker tracker = windows_tracker(nullptr);
    EXPECT_THAT(output.text(), HasSubstr("Warning: the Win32 window functions are not available"));
    const auto names = tracker.get_all_open_applications();
    EXPECT_THAT(names, Contains("FOO.EXE"));
    EXPECT_THAT(names, Contains("chrome"));
    // The test program itself is listed here because it is a running process.
    EXPECT_THAT(names, Contains("ozmi_win_tests"));
    // Wine runs its own explorer, services and svchost, as Windows does.
    for (const char* system : {"explorer", "services", "svchost", "conhost"})
        EXPECT_THAT(names, Not(Contains(system)));
}

} // namespace
} // namespace ozmi
