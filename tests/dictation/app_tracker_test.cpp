/*
 * Drives the tracker through its public listing call with canned tools, processes and window
 * sources, so that no real window or process is involved. A test first fills in the answers, then
 * makes a tracker on them, asks for the open applications and compares the sorted names. The
 * tracker gets the process table and the tool runner as plain pointers, so both must outlive it;
 * the window sources are shared, which lets a test keep one and change it between two calls.
 * Output on std::cout and the commands the runner recorded are checked where the names alone would
 * not tell two paths apart.
 */
#include "canned_tools.h"
#include "dictation/app_tracker.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace ozmi {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Whatever the tracker prints while the object lives.
class CapturedOutput {
public:
    CapturedOutput() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // Runs before buffer_ is destroyed, so std::cout never points at a stream buffer that is gone.
    ~CapturedOutput() { std::cout.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    // Must stay declared before previous_: members are initialised in this order, and the
    // initialiser of previous_ already uses buffer_.
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

class WindowsSource : public WindowsWindowSource {
public:
    // Open to the test, which keeps a shared pointer to the source and changes the list between
    // two calls on the same tracker.
    std::vector<int> pids;
    std::vector<int> visible_window_pids() override { return pids; }
};

class ThrowingSource : public LinuxWindowSource {
public:
    std::optional<std::vector<int>> visible_window_pids() override { throw std::runtime_error("display exploded"); }
    std::optional<std::vector<std::string>> window_classes() override { return std::nullopt; }
};

// A compositor's window list: app ids only, no pids or classes.
class AppIdSource : public LinuxWindowSource {
public:
    // No value means that the compositor could not be asked, an empty list that it named no
    // window; the tests cover both.
    std::optional<std::vector<std::string>> ids;
    std::optional<std::vector<int>> visible_window_pids() override { return std::nullopt; }
    std::optional<std::vector<std::string>> window_classes() override { return std::nullopt; }
    std::optional<std::vector<std::string>> app_ids() override { return ids; }
};

class Tracker : public ::testing::Test {
protected:
    void SetUp() override {
        test::log_into(temp_.path());
        // With one of the two tools found, a Linux tracker prints no warning. The warning test
        // needs other answers and so brings its own runner.
        tools_.answer("which xdotool", "/usr/bin/xdotool\n");
    }

    AppTracker make(OsFamily os, std::shared_ptr<LinuxWindowSource> linux_windows = nullptr,
                    std::shared_ptr<WindowsWindowSource> windows_windows = nullptr) {
        // Without a source of its own a test gets the one that reads through the canned tools,
        // whatever the system. A missing Windows source stays null, since some tests need just
        // that.
        if (!linux_windows)
            linux_windows = make_tool_window_source(tools_);
        return AppTracker(os, {&processes_, &tools_, std::move(linux_windows), std::move(windows_windows)});
    }

    // The trailing space belongs to the command line as the runner records it; without it the
    // answer would not match the call.
    void answer_xdotool(const std::string& ids) { tools_.answer("xdotool search --onlyvisible --class ", ids); }

    test::TempDir temp_;
    test::CannedToolRunner tools_;
    test::CannedProcessTable processes_;
};

// The tracker is given its parts: one it needs and lacks is refused as it is made.
TEST_F(Tracker, RefusesAMissingPartItWouldNeed) {
    const auto windows = make_tool_window_source(tools_);
    const struct {
        const char* name;
        OsFamily os;
        AppTracker::Parts parts;
        bool refused;
    } cases[] = {
        {"no process table", OsFamily::Linux, {nullptr, &tools_, windows, nullptr}, true},
        {"no tools", OsFamily::Windows, {&processes_, nullptr, nullptr, nullptr}, true},
        {"Linux without a window list", OsFamily::Linux, {&processes_, &tools_, nullptr, nullptr}, true},
        // Windows reads its own windows, or none where the Win32 functions are missing.
        {"Windows without either window source", OsFamily::Windows, {&processes_, &tools_, nullptr, nullptr}, false},
        {"Linux, complete", OsFamily::Linux, {&processes_, &tools_, windows, nullptr}, false},
    };
    for (const auto& c : cases) {
        if (c.refused)
            EXPECT_THROW(AppTracker(c.os, c.parts), std::invalid_argument) << c.name;
        else
            EXPECT_NO_THROW(AppTracker(c.os, c.parts)) << c.name;
    }
}

// Windows 1 and 2 share pid 10 and give "code" once, and wmctrl's "code.Code" adds nothing new. A
// lower-case ".exe" is cut off, so "chrome.exe" becomes "chrome", but "ZOOM.EXE" stays whole. From
// wmctrl the part before the dot counts, and "N/A", which has no dot, stays as it is; the line
// with too few columns is skipped. "firefox" runs but has no window, so it is not listed.
// Upper-case letters sort before lower-case ones.
TEST_F(Tracker, LinuxMergesWindowProcessesAndWindowClassesSortedByCharacterCode) {
    processes_.processes = {{10, "code"}, {11, "chrome.exe"}, {12, "Teams"}, {13, "ZOOM.EXE"}, {14, "firefox"}};
    answer_xdotool("1\n2\n\n  3  \n4\n5\n6\n7\n8\n");
    tools_.answer("xdotool getwindowpid 1", "10\n");
    tools_.answer("xdotool getwindowpid 2", "10\n");
    tools_.answer("xdotool getwindowpid 3", "11\n");
    tools_.answer("xdotool getwindowpid 4", "12\n");
    tools_.answer("xdotool getwindowpid 5", "13\n");
    // From here on each answer leads to no name: a failed command, a pid without a process, and a
    // text that is no number.
    tools_.answer("xdotool getwindowpid 6", "window 6 has no pid associated with it.\n", 1);
    tools_.answer("xdotool getwindowpid 7", "999\n"); // the process has ended
    tools_.answer("xdotool getwindowpid 8", "not a number\n");
    tools_.answer("wmctrl -x -l", "0x01  0 gnome-terminal-server.Gnome-terminal  host  Terminal\n"
                                  "0x02 -1 code.Code host Editor\n"
                                  "0x03 0\n"
                                  "0x04  0 N/A  N/A  no class\n");
    EXPECT_THAT(make(OsFamily::Linux).get_all_open_applications(),
                ElementsAre("N/A", "Teams", "ZOOM.EXE", "chrome", "code", "gnome-terminal-server"));
}

TEST_F(Tracker, LinuxGatesEachSourceOnItsTool) {
    processes_.processes = {{10, "xterm"},       {20, "my-code-tool"}, {21, "Slack.EXE"}, {22, "bash"},
                            {23, "Firefox-bin"}, {24, "TERMINATOR"},   {25, ""}};
    const struct {
        const char* name;
        bool xdotool, wmctrl;
        std::vector<std::string> expected;
    } cases[] = {
        {"both", true, true, {"xterm", "xterm-256"}},
        {"xdotool_only", true, false, {"xterm"}},
        {"wmctrl_only", false, true, {"xterm-256"}},
        // Neither: the common applications and the name fragments, ".exe" removed whatever its case.
        {"neither", false, false, {"Firefox-bin", "Slack", "TERMINATOR", "my-code-tool", "xterm"}},
    };
    for (const auto& [name, xdotool, wmctrl, expected] : cases) {
        // A fresh runner for each row, answering just the commands of the tools that row has. The
        // process table stays the same, so the lists differ by the tools alone.
        test::CannedToolRunner tools;
        if (xdotool) {
            tools.answer("xdotool search --onlyvisible --class ", "5\n");
            tools.answer("xdotool getwindowpid 5", "10\n");
        }
        if (wmctrl)
            tools.answer("wmctrl -x -l", "0x01 0 xterm-256.XTerm host t\n");
        AppTracker tracker(OsFamily::Linux, {&processes_, &tools, make_tool_window_source(tools), nullptr});
        EXPECT_THAT(tracker.get_all_open_applications(), ElementsAreArray(expected)) << name;
    }
}

TEST_F(Tracker, LinuxFallsBackToProcessesOnlyWhenTheWindowsGaveNothing) {
    processes_.processes = {{10, "vim"}, {11, "thunderbird"}};
    answer_xdotool("5\n");
    // The window list does answer, but pid 404 is not in the process table and wmctrl prints
    // nothing. Both sources work and still yield no name, which is what brings in the process
    // walk.
    tools_.answer("xdotool getwindowpid 5", "404\n");
    tools_.answer("wmctrl -x -l", "", 0);
    EXPECT_THAT(make(OsFamily::Linux).get_all_open_applications(), ElementsAre("thunderbird", "vim"));

    // A walk that fails part-way keeps what it found before the failure.
    processes_.fail_after = 1;
    EXPECT_THAT(make(OsFamily::Linux).get_all_open_applications(), ElementsAre("vim"));

    // With no process table either, nothing is left to ask, and the list is empty instead of an
    // error.
    processes_.is_available = false;
    EXPECT_THAT(make(OsFamily::Linux).get_all_open_applications(), IsEmpty());
}

TEST_F(Tracker, WaylandAppIdsCountWholeAndAnEmptyListFallsBackToProcesses) {
    processes_.processes = {{10, "vim"}, {11, "bash"}};
    const auto source = std::make_shared<AppIdSource>();
    // "org.gnome.Nautilus" is not cut at its dots as a wmctrl class would be. The empty id is
    // dropped, "foot" counts once, and the running "vim" stays out because the ids gave names.
    source->ids = {{"org.gnome.Nautilus", "foot", "", "foot", "firefox"}};
    EXPECT_THAT(make(OsFamily::Linux, source).get_all_open_applications(),
                ElementsAre("firefox", "foot", "org.gnome.Nautilus"));

    // Both kinds of nothing, no answer and an empty answer, must lead to the process walk. It
    // lists "vim" but not "bash".
    for (const auto& nothing : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
        source->ids = nothing;
        EXPECT_THAT(make(OsFamily::Linux, source).get_all_open_applications(), ElementsAre("vim"));
    }
}

TEST_F(Tracker, LinuxSkipsToolsThatFailOrRunOutOfTime) {
    processes_.processes = {{10, "gimp"}};
    ToolResult timed_out;
    timed_out.started = true;
    timed_out.timed_out = true;
    // Output that arrived before the time ran out must not be used, although window 5 would lead
    // to a real process.
    timed_out.out = "5\n";
    tools_.answer("xdotool search --onlyvisible --class ", timed_out);
    tools_.answer("xdotool getwindowpid 5", "10\n");
    // The line is well formed, but exit code 1 makes it void, so "inkscape" must not appear.
    tools_.answer("wmctrl -x -l", "0x01 0 inkscape.Inkscape host t\n", 1);
    EXPECT_THAT(make(OsFamily::Linux).get_all_open_applications(), ElementsAre("gimp"))
        << "only the fall-back found anything";
    // The name alone proves little: window 5 belongs to pid 10, which is "gimp" as well. The
    // commands settle it. Had the timed-out output been used, a getwindowpid call would stand
    // between these two.
    const auto lines = tools_.command_lines();
    EXPECT_THAT(std::vector(lines.end() - 2, lines.end()),
                ElementsAre("xdotool search --onlyvisible --class ", "wmctrl -x -l"));
    for (const auto& request : tools_.requests())
        EXPECT_TRUE(request.time_limit.has_value()) << test::CannedToolRunner::command_line(request);
}

TEST_F(Tracker, LinuxWarnsOnceWhenNeitherToolIsFound) {
    const struct {
        bool xdotool, wmctrl;
        bool warns;
    } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const auto& [xdotool, wmctrl, warns] : cases) {
        test::CannedToolRunner tools;
        if (xdotool)
            tools.answer("which xdotool", "/usr/bin/xdotool\n");
        if (wmctrl)
            tools.answer("which wmctrl", "/usr/bin/wmctrl\n");
        // Set up before the tracker is made, so that it catches what is printed both then and
        // during the listing. As the whole text is compared, a second warning would fail the test.
        CapturedOutput output;
        AppTracker tracker(OsFamily::Linux, {&processes_, &tools, make_tool_window_source(tools), nullptr});
        tracker.get_all_open_applications();
        EXPECT_EQ(output.text(), warns ? "Warning: xdotool or wmctrl not found. Active app detection may not work on "
                                         "Linux.\n"
                                       : "");
    }
}

TEST_F(Tracker, AnUnexpectedErrorIsPrintedAndGivesAnEmptyList) {
    CapturedOutput output;
    AppTracker tracker = make(OsFamily::Linux, std::make_shared<ThrowingSource>());
    // Whatever was printed while the tracker was made is cut off below, leaving the text of the
    // listing alone to compare.
    const std::string warning = output.text();
    EXPECT_THAT(tracker.get_all_open_applications(), IsEmpty());
    EXPECT_EQ(output.text().substr(warning.size()), "Error detecting open applications: display exploded\n");
}

TEST_F(Tracker, WindowsListsVisibleWindowsOncePerProgram) {
    processes_.processes = {{1, "chrome.exe"}, {2, "chrome.exe"}, {3, "FOO.EXE"}, {4, "explorer.exe"}};
    auto windows = std::make_shared<WindowsSource>();
    // Pids 1 and 2 are both "chrome", and 77 has no process. "explorer" is listed here because it
    // owns a visible window; the walk without window functions leaves "explorer.exe" out.
    windows->pids = {1, 2, 2, 3, 4, 77};
    EXPECT_THAT(make(OsFamily::Windows, nullptr, windows).get_all_open_applications(),
                ElementsAre("FOO.EXE", "chrome", "explorer"));
}

// Counts the name readings; whether a process runs is asked without reading its name.
class CountingProcessTable : public test::CannedProcessTable {
public:
    // Mutable because process_name is const and still has to count. A pid that was never read has
    // no entry at all, so whole maps can be compared.
    mutable std::map<int, int> readings;
    std::optional<std::string> process_name(int pid) const override {
        ++readings[pid];
        return CannedProcessTable::process_name(pid);
    }
    // Names the base version outright: a plain call would reach the counting override and add a
    // reading.
    bool is_running(int pid) const override { return CannedProcessTable::process_name(pid).has_value(); }
};

// One tracker goes through all the steps, so their order matters and the readings are running
// totals. While pid 1 has a window but no process, its name is asked for again at each listing: 2,
// then 3, and 4 when "viewer" appears. Pid 2 is read once, forgotten when its window goes in the
// fourth step although its process still runs, and read a second time when it returns.
TEST_F(Tracker, AWindowsProcessNameIsReadOnceWhileItsWindowsAndProcessLast) {
    CountingProcessTable processes;
    processes.processes = {{1, "chrome.exe"}, {2, "editor"}};
    auto windows = std::make_shared<WindowsSource>();
    AppTracker tracker(OsFamily::Windows, {&processes, &tools_, nullptr, windows});
    const struct {
        const char* step;
        std::vector<int> pids;
        std::vector<ProcessEntry> running;
        std::vector<std::string> expected;
        std::map<int, int> readings;
    } steps[] = {
        {"first seen", {1, 2, 2}, {{1, "chrome.exe"}, {2, "editor"}}, {"chrome", "editor"}, {{1, 1}, {2, 1}}},
        {"seen again", {2, 1}, {{1, "chrome.exe"}, {2, "editor"}}, {"chrome", "editor"}, {{1, 1}, {2, 1}}},
        {"a process ends, its window stays", {1, 2}, {{2, "editor"}}, {"editor"}, {{1, 2}, {2, 1}}},
        {"a pid leaves the windows", {1}, {{2, "editor"}}, {}, {{1, 3}, {2, 1}}},
        // Forgotten when its windows went: another program with the same pid is read afresh.
        {"the pid comes back for another program", {1, 2}, {{1, "viewer"}, {2, "editor"}}, {"editor", "viewer"},
         {{1, 4}, {2, 2}}},
    };
    for (const auto& [step, pids, running, expected, readings] : steps) {
        windows->pids = pids;
        processes.processes = running;
        EXPECT_THAT(tracker.get_all_open_applications(), ElementsAreArray(expected)) << step;
        EXPECT_EQ(processes.readings, readings) << step;
    }
}

// "svchost.exe", "explorer.exe" and "DWM.exe" are left out and the empty name is dropped, while
// "Explorer.EXE" is listed with its ending uncut.
TEST_F(Tracker, WindowsWithoutWindowFunctionsListsProcessesButNotTheSystemOnes) {
    processes_.processes = {{1, "svchost.exe"}, {2, "Explorer.EXE"}, {3, "explorer.exe"}, {4, "Teams.exe"}, {5, ""},
                            {6, "DWM.exe"},     {7, "notepad.exe"}};
    CapturedOutput output;
    AppTracker tracker = make(OsFamily::Windows);
    EXPECT_THAT(output.text(), ::testing::HasSubstr("Win32 window functions"));
    EXPECT_THAT(tracker.get_all_open_applications(), ElementsAre("Explorer.EXE", "Teams", "notepad"));

    // The walk breaks off after two entries, so "Explorer.EXE" has already been seen and is still
    // not returned. Linux keeps such partial finds.
    processes_.fail_after = 2;
    EXPECT_THAT(tracker.get_all_open_applications(), IsEmpty()) << "a failed walk gives nothing on Windows";
}

TEST_F(Tracker, MacOsSplitsTheScriptOutputAtEveryComma) {
    processes_.processes = {{1, "Finder"}, {2, "Dock"}, {3, "finder"}, {4, "Safari"}, {5, ""}};
    ToolResult script;
    script.started = true;
    script.exit_code = 0;
    // Braces, quotes and blanks go, and the empty piece between the last commas is dropped. A
    // comma inside quotes splits too, so "Notes, Extra" gives two names. "Safari" also runs as a
    // process and is listed once. "Finder" and "Dock" are left out, but "finder" stays, as the
    // comparison minds case.
    script.out = "  {\"Mail\", \"Notes, Extra\", \"Safari\", , }\n";
    tools_.answer("osascript -e tell application \"System Events\"\nset appList to name of every application "
                  "process\nreturn appList\nend tell",
                  script);
    EXPECT_THAT(make(OsFamily::Darwin).get_all_open_applications(),
                ElementsAre("Extra", "Mail", "Notes", "Safari", "finder"));
}

TEST_F(Tracker, OtherSystemsFindNothingAndSayNothing) {
    processes_.processes = {{1, "xterm"}};
    CapturedOutput output;
    // A system the tracker has no rules for: the enumeration's type holds any int, so one past those it names.
    const auto other = static_cast<OsFamily>(static_cast<int>(OsFamily::Linux) + 1);
    EXPECT_THAT(make(other).get_all_open_applications(), IsEmpty());
    EXPECT_EQ(output.text(), "");
    // Not even a lookup for a tool may have been made.
    EXPECT_THAT(tools_.requests(), IsEmpty());
}

} // namespace
} // namespace ozmi
