// The Linux tracker against real windows: the in-process reading of the window tree must give exactly what
// the tools give, with and without a window manager and with either tool missing.

#include "dictation/app_tracker.h"
#include "support/test_support.h"
#include "x11_support.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// The system's runner with some programs hidden, as on a machine where they are not installed.
class HidingRunner : public ToolRunner {
public:
    explicit HidingRunner(std::set<std::string> hidden) : hidden_(std::move(hidden)) {}

    ToolResult run(const ToolRequest& request) override {
        // Both ways of noticing a program have to be covered: running it, and asking "which" for
        // it. Hiding just one would show a machine that cannot exist.
        const bool hidden = hidden_.count(request.program) ||
                            (request.program == "which" && !request.args.empty() && hidden_.count(request.args[0]));
        if (!hidden)
            return system_tool_runner().run(request);
        // The two failures differ as they do on a real system: "which" itself runs and exits with
        // 1, while a missing program never starts and leaves started unset with an error text.
        ToolResult result;
        if (request.program == "which") {
            result.started = true;
            result.exit_code = 1;
        } else {
            result.start_error = request.program + ": No such file or directory";
        }
        return result;
    }
    bool is_installed(const std::string& program) override {
        return !hidden_.count(program) && system_tool_runner().is_installed(program);
    }

private:
    std::set<std::string> hidden_;
};

// The defaults describe an ordinary top-level window: mapped, left to the window manager, without
// a parent. A parent is given as the index of a window added earlier.
test::TestWindows::Shape shape(std::optional<unsigned> pid, std::optional<std::string> wm_class, bool mapped = true,
                               bool override_redirect = false, std::optional<std::size_t> parent = std::nullopt) {
    return {pid, std::move(wm_class), mapped, override_redirect, parent};
}

// The sources may list the same windows in a different order, so both sides are sorted before they
// are compared. A missing value passes through unchanged and stays distinct from an empty list.
template <typename T> std::optional<std::vector<T>> sorted(std::optional<std::vector<T>> values) {
    if (values)
        std::sort(values->begin(), values->end());
    return values;
}

// An X server of the test's own, without a window manager.
class BareXServer {
public:
    // Lets Xvfb choose a free display number itself and report it through a pipe, so that test
    // runs side by side do not clash. If no pipe can be made, display_ stays empty and server_
    // null, which is why the tests check display() before anything else.
    BareXServer() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        test::ProcessOptions options;
        options.args = {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        // The child inherits the pipe's write end through the descriptor number it is told.
        fcntl(fds[1], F_SETFD, 0);
        server_ = std::make_unique<test::ChildProcess>("/usr/bin/Xvfb", options);
        // The server has its own copy by now. With this one closed, the read below ends if the
        // server exits early; left open, it would wait forever.
        close(fds[1]);
        std::string number;
        char c = 0;
        // Blocks until the server has written its number and a newline. "7\n" gives the display
        // ":7".
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        display_ = ":" + number;
    }
    const std::string& display() const { return display_; }
    void send_signal(int signal) const { server_->send_signal(signal); }

private:
    std::unique_ptr<test::ChildProcess> server_;
    std::string display_;
};

// Points DISPLAY at another server for as long as the object lives. Declare it after the server
// and before whatever connects: destruction runs the other way round, so connections close first
// and DISPLAY is restored before the server goes.
class DisplayOverride {
public:
    explicit DisplayOverride(const std::string& display)
        : previous_(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") {
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() { setenv("DISPLAY", previous_.c_str(), 1); }

private:
    // A copy, because the pointer from getenv need not survive the setenv that follows.
    std::string previous_;
};

class TrackerOnX : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
        test::log_into(temp_.path());
    }

    // Windows of every kind the rules must tell apart.
    void make_windows(test::TestWindows& windows) {
        // Windows claim one of two living processes, this test or the sleeper, so start_sleeper()
        // must have run before. Pids and classes are set separately, which lets a test tell by a
        // name which of the two sources it came from.
        const unsigned self = static_cast<unsigned>(getpid());
        const unsigned sleeper = static_cast<unsigned>(sleeper_->pid());
        // WM_CLASS holds two strings, instance and class, each ended by a zero byte. The explicit
        // length keeps those bytes, 9 + 1 + 9 + 1 = 20 here; without it the text would stop at the
        // first one.
        windows.add(shape(self, std::string("ozmi-inst\0OzmiClass\0", 20)));
        windows.add(shape(sleeper, std::nullopt));                                 // no class
        windows.add(shape(std::nullopt, std::string("nopid\0NoPid\0", 12)));       // no pid
        windows.add(shape(self, std::string("hidden\0Hidden\0", 14), false));      // unmapped
        windows.add(shape(sleeper, std::string("kid\0Kid\0", 8), true, false, 0)); // a child window
        windows.add(shape(self, std::string("popup\0Popup\0", 12), true, true));   // override-redirect
        windows.add(shape(self, std::string("onlyinst\0\0", 10)));                 // empty class
        windows.add(shape(self, std::string("\0OnlyClass\0", 11)));                // empty instance
        windows.add(shape(self, std::string("single\0", 7)));                      // one string only
        windows.add(shape(self, std::string("two words.x\0Sp\0", 15)));            // a blank inside
        windows.add(shape(999999, std::string("gone\0Gone\0", 10)));               // the process has ended
        windows.settle();
    }

    void expect_same_facts(ToolRunner& runner) {
        // Both sources get the same runner, so a tool hidden in it is missing for the in-process
        // reading as well, which must then leave out the same facts.
        const auto tools = make_tool_window_source(runner);
        const auto x11 = make_x11_window_source(runner);
        // The raw lists are compared before the trackers' results, because merging and removing
        // duplicates could cover up a difference between them.
        EXPECT_EQ(sorted(x11->visible_window_pids()), sorted(tools->visible_window_pids()));
        EXPECT_EQ(sorted(x11->window_classes()), sorted(tools->window_classes()));
        AppTracker by_tools(OsFamily::Linux, {&system_process_table(), &runner, tools, nullptr});
        AppTracker in_process(OsFamily::Linux, {&system_process_table(), &runner, x11, nullptr});
        EXPECT_EQ(in_process.get_all_open_applications(), by_tools.get_all_open_applications());
    }

    std::vector<std::string> applications(ToolRunner& runner) {
        // A new tracker for each call, so no process name remembered from an earlier listing can
        // slip in.
        AppTracker tracker(OsFamily::Linux,
                           {&system_process_table(), &runner, make_x11_window_source(runner), nullptr});
        return tracker.get_all_open_applications();
    }

    // The watching source and a tracker on it that has remembered process names, against a fresh scan and a
    // tracker that has not.
    // The window manager may still be at work after a change: a comparison counts only when a fresh scan before
    // the watched reading and one after it agree.
    void expect_same_as_a_fresh_scan(LinuxWindowSource& watched_source, AppTracker& watched) {
        struct Reading {
            std::optional<std::vector<int>> pids;
            std::optional<std::vector<std::string>> classes;
            std::vector<std::string> names;
            // Compares all three fields; the != used below follows from it.
            bool operator==(const Reading&) const = default;
        };
        // Builds a new scanning source and a new tracker at each call, so nothing is carried over
        // from earlier changes.
        const auto fresh = [] {
            const auto scan = make_x11_scan_window_source(system_tool_runner());
            AppTracker tracker(OsFamily::Linux, {&system_process_table(), &system_tool_runner(), scan, nullptr});
            return Reading{sorted(scan->visible_window_pids()), sorted(scan->window_classes()),
                           tracker.get_all_open_applications()};
        };
        // At most 50 attempts with pauses of 100 ms, so about five seconds of waiting plus the
        // readings.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const Reading before = fresh();
            const Reading seen{sorted(watched_source.visible_window_pids()), sorted(watched_source.window_classes()),
                               watched.get_all_open_applications()};
            // The windows changed while the watched source was being read, so a difference would
            // prove nothing. This attempt is thrown away, whether or not the lists agreed.
            if (fresh() != before) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            EXPECT_EQ(seen.pids, before.pids);
            EXPECT_EQ(seen.classes, before.classes);
            EXPECT_EQ(seen.names, before.names);
            return;
        }
        ADD_FAILURE() << "the windows never held still for a comparison";
    }

    void start_sleeper() {
        // A process whose name holds the "code" fragment, for the fall-back walk.
        fs::copy_file("/bin/sleep", temp_ / "my-code-tool");
        test::ProcessOptions options;
        options.args = {"60"};
        // The child may not bear its final name the moment it is started, so the wait below holds
        // back until the process table reports it. It ends by itself after 60 seconds, which a
        // test relying on it must not exceed.
        sleeper_ = std::make_unique<test::ChildProcess>(temp_ / "my-code-tool", options);
        ASSERT_TRUE(
            test::wait_until([&] { return system_process_table().process_name(sleeper_->pid()) == "my-code-tool"; }));
    }

    test::TempDir temp_;
    // Declared after temp_ and so destroyed before the directory that holds the program it runs.
    std::unique_ptr<test::ChildProcess> sleeper_;
    // The name under which windows claiming this test's own pid are listed.
    const std::string self_name_ = fs::read_symlink("/proc/self/exe").filename().string();
};

TEST_F(TrackerOnX, WithAWindowManagerReadsWhatTheToolsReport) {
    start_sleeper();
    test::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    make_windows(windows);

    expect_same_facts(system_tool_runner());
    // The names trace back to single windows. "my-code-tool" comes through the sleeper's pid,
    // "N/A" from the window without a class and "nopid" from the one without a pid. The empty
    // instance gives the empty name, and "two words.x" is cut at its blank to "two".
    const auto names = applications(system_tool_runner());
    // Window processes and window-class instances are merged as they come, without normalising.
    for (const std::string& expected :
         {self_name_, std::string("my-code-tool"), std::string("ozmi-inst"), std::string("N/A"), std::string("nopid"),
          std::string("onlyinst"), std::string(""), std::string("single"), std::string("two")})
        EXPECT_THAT(names, Contains(expected));
    EXPECT_THAT(names, Not(Contains("hidden")));
    EXPECT_THAT(names, Not(Contains("popup"))) << "override-redirect windows are not clients of the manager";
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(TrackerOnX, WithAToolMissingReadsOnlyWhatTheOtherOneReports) {
    start_sleeper();
    test::TestWindows windows;
    make_windows(windows);

    HidingRunner no_xdotool({"xdotool"});
    expect_same_facts(no_xdotool);
    // The test's own name can be learnt from a window's pid alone, so it must vanish with xdotool,
    // while the class "ozmi-inst" still arrives through wmctrl. Without wmctrl it is the other way
    // round.
    auto names = applications(no_xdotool);
    EXPECT_THAT(names, Contains("ozmi-inst"));
    EXPECT_THAT(names, Not(Contains(self_name_)));

    HidingRunner no_wmctrl({"wmctrl"});
    expect_same_facts(no_wmctrl);
    names = applications(no_wmctrl);
    EXPECT_THAT(names, Contains(self_name_));
    EXPECT_THAT(names, Not(Contains("ozmi-inst")));

    // With neither, only the process walk is left: the common applications and the name fragments.
    HidingRunner neither({"xdotool", "wmctrl"});
    names = applications(neither);
    EXPECT_THAT(names, Contains("my-code-tool"));
    EXPECT_THAT(names, Not(Contains(self_name_)));
    EXPECT_THAT(names, Not(Contains("ozmi-inst")));
}

TEST_F(TrackerOnX, WithoutAWindowManagerOnlyTheVisibleWindowsCount) {
    start_sleeper();
    BareXServer server;
    ASSERT_FALSE(server.display().empty());
    const DisplayOverride display(server.display());
    test::TestWindows windows;
    // The connection is made under the changed DISPLAY; the wait gives the new server up to five
    // seconds to accept it.
    ASSERT_TRUE(test::wait_until([&] { return windows.ok(); }, 5s));
    make_windows(windows);

    // The in-process reading could still see the classes here, but it must report what wmctrl
    // does, which is nothing without a manager.
    expect_same_facts(system_tool_runner());
    const auto names = applications(system_tool_runner());
    EXPECT_THAT(names, Contains(self_name_));
    EXPECT_THAT(names, Contains("my-code-tool"));
    EXPECT_THAT(names, Not(Contains("ozmi-inst"))) << "wmctrl fails without a window manager";
}

TEST_F(TrackerOnX, TheWatchedListEqualsAFreshScanAfterEveryKindOfChange) {
    start_sleeper();
    const unsigned self = static_cast<unsigned>(getpid());
    const unsigned sleeper = static_cast<unsigned>(sleeper_->pid());
    test::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    windows.add(shape(self, std::string("first\0First\0", 12))); // 0
    // An empty class and host leave the title as the class column, so that retitling shows in the list.
    windows.add(shape(sleeper, std::string())); // 1
    windows.set_text(1, "WM_CLIENT_MACHINE", "");
    windows.set_text(1, "WM_NAME", "plain title");
    windows.settle();

    // Made once and kept through all the steps, so each step tests how the remembered state is
    // brought up to date and not a first reading. The steps build on each other: their order and
    // the window indices in the comments must stay in line.
    const auto watched_source = make_x11_window_source(system_tool_runner());
    AppTracker watched(OsFamily::Linux, {&system_process_table(), &system_tool_runner(), watched_source, nullptr});
    const struct {
        const char* name;
        std::function<void()> change;
    } steps[] = {
        {"as first read", [] {}},
        {"a window opens", [&] { windows.add(shape(self, std::string("opened\0Opened\0", 14))); }}, // 2
        {"a window without a class opens", [&] { windows.add(shape(sleeper, std::nullopt)); }},      // 3
        {"retitled through WM_NAME", [&] { windows.set_text(1, "WM_NAME", "renamed title"); }},
        {"retitled through _NET_WM_NAME", [&] { windows.set_text(1, "_NET_WM_NAME", "net title"); }},
        {"_NET_WM_NAME deleted", [&] { windows.set_text(1, "_NET_WM_NAME", std::nullopt); }},
        {"the host named", [&] { windows.set_text(1, "WM_CLIENT_MACHINE", "somehost"); }},
        {"the class changes", [&] { windows.set_text(0, "WM_CLASS", std::string("changed\0Changed\0", 16)); }},
        {"the class deleted", [&] { windows.set_text(0, "WM_CLASS", std::nullopt); }},
        {"the pid changes", [&] { windows.set_pid(2, sleeper); }},
        {"the pid deleted", [&] { windows.set_pid(3, std::nullopt); }},
        {"a window unmapped", [&] { windows.map(0, false); }},
        {"the window mapped again", [&] { windows.map(0, true); }},
        {"a child opens inside a window",
         [&] { windows.add(shape(self, std::string("inner\0Inner\0", 12), true, false, 2)); }}, // 4
        {"a popup opens", [&] { windows.add(shape(sleeper, std::string("popup\0Popup\0", 12), true, true)); }}, // 5
        {"the popup moves into a window", [&] { windows.reparent(5, 0); }},
        {"the popup moves back to the root", [&] { windows.reparent(5, std::nullopt); }},
        {"an unmapped window opens", [&] { windows.add(shape(self, std::string("later\0Later\0", 12), false)); }},
        {"its pid set while unmapped, then mapped",
         [&] {
             // The pid changes while the window is not visible and would not be listed. Once the
             // window is mapped, the new pid must show, not the one it was made with.
             windows.set_pid(6, sleeper);
             windows.map(6, true);
         }},
        {"a window with a child closes", [&] { windows.destroy(2); }},
        {"the process behind three windows ends",
         [&] {
             // Windows 1, 5 and 6 carry the sleeper's pid by now. They stay open and unchanged, so
             // the tracker has to notice from the process itself that the remembered name is void.
             sleeper_->send_signal(SIGKILL);
             // A killed child keeps its entry in the process table until it is waited for.
             sleeper_->wait();
         }},
        {"every window closes",
         [&] {
             // Window 2 was destroyed in an earlier step, and its child 4 went with it.
             for (const std::size_t index : {0, 1, 3, 5, 6})
                 windows.destroy(index);
         }},
    };
    for (const auto& step : steps) {
        step.change();
        // The change is settled before the comparison starts; what the window manager does
        // afterwards is left to the repeated attempts.
        windows.settle();
        SCOPED_TRACE(step.name);
        expect_same_as_a_fresh_scan(*watched_source, watched);
    }
}

TEST_F(TrackerOnX, TheWatchedListCatchesUpWithWindowsThatOpenCloseAndRetitleWhileItIsAsked) {
    test::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    const auto watched_source = make_x11_window_source(system_tool_runner());
    AppTracker watched(OsFamily::Linux, {&system_process_table(), &system_tool_runner(), watched_source, nullptr});
    // Read by one thread while the other writes it, hence atomic. The windows object has no such
    // guard: the churning thread alone uses it until the join.
    std::atomic<bool> done{false};
    std::thread churn([&] {
        const unsigned self = static_cast<unsigned>(getpid());
        // Adds one window per round, so window i belongs to round i; indices do not move when a
        // window is destroyed. A window goes two rounds after it came, if at all: round 2 destroys
        // 0, round 5 destroys 3. The steps acting on i - 1 therefore always find their window
        // alive.
        for (std::size_t i = 0; i < 90; ++i) {
            windows.add(shape(self, "churn" + std::to_string(i % 7) + std::string("\0Churn\0", 7)));
            windows.set_text(i, "WM_NAME", "title " + std::to_string(i));
            if (i % 3 == 2)
                windows.destroy(i - 2);
            if (i % 5 == 4)
                windows.map(i - 1, false);
            if (i % 4 == 3)
                windows.set_text(i - 1, "WM_CLASS", "renamed" + std::to_string(i) + std::string("\0R\0", 3));
            std::this_thread::sleep_for(2ms);
        }
        done = true;
    });
    while (!done) {
        // Just an answer is asked for, as the contents change meanwhile. A failed EXPECT lets the
        // loop go on to the join; leaving the test earlier would destroy a running thread object
        // and end the program.
        EXPECT_TRUE(watched_source->visible_window_pids().has_value());
        watched.get_all_open_applications();
    }
    churn.join();
    windows.settle();
    // The real check: after the churn, the list kept up to date through all those changes must
    // equal a scan that starts from nothing.
    expect_same_as_a_fresh_scan(*watched_source, watched);
}

// A stopped server accepts connections and requests but answers nothing, as one grabbed by another client does.
TEST_F(TrackerOnX, AServerThatStopsAnsweringGivesNothingInsteadOfHolding) {
    BareXServer server;
    ASSERT_FALSE(server.display().empty());
    const DisplayOverride display(server.display());
    const auto connected = make_x11_window_source(system_tool_runner(), 300ms);
    // The source must have answered once before the server is stopped, so that the next reading
    // waits on a connection that already stands.
    ASSERT_TRUE(test::wait_until([&] { return connected->visible_window_pids().has_value(); }, 5s));

    server.send_signal(SIGSTOP);
    EXPECT_EQ(connected->visible_window_pids(), std::nullopt) << "waiting for a reply";
    // A new source has to connect first, which is a different wait with the same limit of 300 ms.
    // Both must end without a value.
    EXPECT_EQ(make_x11_window_source(system_tool_runner(), 300ms)->visible_window_pids(), std::nullopt)
        << "waiting for the connection";
    // The tracker goes on to its other sources.
    AppTracker tracker(OsFamily::Linux, {&system_process_table(), &system_tool_runner(), connected, nullptr});
    // The result is not checked, as it depends on what runs on the machine. What counts is that
    // the call returns.
    tracker.get_all_open_applications();

    // The same source is asked again, so it must find its own way back after a reading that ran
    // out of time.
    server.send_signal(SIGCONT);
    EXPECT_TRUE(test::wait_until([&] { return connected->visible_window_pids().has_value(); }, 10s))
        << "the source recovers once the server answers again";
}

TEST_F(TrackerOnX, WindowsVanishingDuringTheScanAreSkipped) {
    test::TestWindows windows;
    for (int i = 0; i < 60; ++i)
        windows.add(shape(static_cast<unsigned>(getpid()), std::string("churn\0Churn\0", 12)));
    windows.settle();
    std::atomic<bool> done{false};
    // Destroys windows while they are being read, so one can be listed and then be gone before its
    // pid or class is asked for. The pauses stretch this over at least 60 ms.
    std::thread destroyer([&] {
        for (std::size_t i = 0; i < 60; ++i) {
            windows.destroy(i);
            std::this_thread::sleep_for(1ms);
        }
        done = true;
    });
    const auto watched = make_x11_window_source(system_tool_runner());
    const auto scan = make_x11_scan_window_source(system_tool_runner());
    while (!done) {
        // Both ways of reading are tested: the source that follows changes and the one that scans
        // anew. A vanished window may cost its own entry but not the whole answer, and an empty
        // list still counts as one.
        for (LinuxWindowSource* source : {watched.get(), scan.get()}) {
            EXPECT_TRUE(source->visible_window_pids().has_value());
            EXPECT_TRUE(source->window_classes().has_value());
        }
    }
    destroyer.join();
}

} // namespace
} // namespace ozmi
