// The Linux tracker against real windows: the in-process reading of the window tree must give exactly what
// the tools give, with and without a window manager and with either tool missing.

#include "dictation/app_tracker.h"
#include "support/test_support.h"
#include "x11_support.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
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
        const bool hidden = hidden_.count(request.program) ||
                            (request.program == "which" && !request.args.empty() && hidden_.count(request.args[0]));
        if (!hidden)
            return system_tool_runner().run(request);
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

test::TestWindows::Shape shape(std::optional<unsigned> pid, std::optional<std::string> wm_class, bool mapped = true,
                               bool override_redirect = false, std::optional<std::size_t> parent = std::nullopt) {
    return {pid, std::move(wm_class), mapped, override_redirect, parent};
}

template <typename T> std::optional<std::vector<T>> sorted(std::optional<std::vector<T>> values) {
    if (values)
        std::sort(values->begin(), values->end());
    return values;
}

// An X server of the test's own, without a window manager.
class BareXServer {
public:
    BareXServer() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        test::ProcessOptions options;
        options.args = {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        // The child inherits the pipe's write end through the descriptor number it is told.
        fcntl(fds[1], F_SETFD, 0);
        server_ = std::make_unique<test::ChildProcess>("/usr/bin/Xvfb", options);
        close(fds[1]);
        std::string number;
        char c = 0;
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

class DisplayOverride {
public:
    explicit DisplayOverride(const std::string& display)
        : previous_(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") {
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() { setenv("DISPLAY", previous_.c_str(), 1); }

private:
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
        const unsigned self = static_cast<unsigned>(getpid());
        const unsigned sleeper = static_cast<unsigned>(sleeper_->pid());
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
        const auto tools = make_tool_window_source(runner);
        const auto x11 = make_x11_window_source(runner);
        EXPECT_EQ(sorted(x11->visible_window_pids()), sorted(tools->visible_window_pids()));
        EXPECT_EQ(sorted(x11->window_classes()), sorted(tools->window_classes()));
        AppTracker by_tools("linux", {&system_process_table(), &runner, tools, nullptr});
        AppTracker in_process("linux", {&system_process_table(), &runner, x11, nullptr});
        EXPECT_EQ(in_process.get_all_open_applications(), by_tools.get_all_open_applications());
    }

    std::vector<std::string> applications(ToolRunner& runner) {
        AppTracker tracker("linux", {&system_process_table(), &runner, make_x11_window_source(runner), nullptr});
        return tracker.get_all_open_applications();
    }

    void start_sleeper() {
        // A process whose name holds the "code" fragment, for the fall-back walk.
        fs::copy_file("/bin/sleep", temp_ / "my-code-tool");
        test::ProcessOptions options;
        options.args = {"60"};
        sleeper_ = std::make_unique<test::ChildProcess>(temp_ / "my-code-tool", options);
        ASSERT_TRUE(
            test::wait_until([&] { return system_process_table().process_name(sleeper_->pid()) == "my-code-tool"; }));
    }

    test::TempDir temp_;
    std::unique_ptr<test::ChildProcess> sleeper_;
    const std::string self_name_ = fs::read_symlink("/proc/self/exe").filename().string();
};

TEST_F(TrackerOnX, WithAWindowManagerReadsWhatTheToolsReport) {
    start_sleeper();
    test::TestWindows windows;
    ASSERT_TRUE(windows.ok());
    make_windows(windows);

    expect_same_facts(system_tool_runner());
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
    ASSERT_TRUE(test::wait_until([&] { return windows.ok(); }, 5s));
    make_windows(windows);

    expect_same_facts(system_tool_runner());
    const auto names = applications(system_tool_runner());
    EXPECT_THAT(names, Contains(self_name_));
    EXPECT_THAT(names, Contains("my-code-tool"));
    EXPECT_THAT(names, Not(Contains("ozmi-inst"))) << "wmctrl fails without a window manager";
}

// A stopped server accepts connections and requests but answers nothing, as one grabbed by another client does.
TEST_F(TrackerOnX, AServerThatStopsAnsweringGivesNothingInsteadOfHolding) {
    BareXServer server;
    ASSERT_FALSE(server.display().empty());
    const DisplayOverride display(server.display());
    const auto connected = make_x11_window_source(system_tool_runner(), 300ms);
    ASSERT_TRUE(test::wait_until([&] { return connected->visible_window_pids().has_value(); }, 5s));

    server.send_signal(SIGSTOP);
    EXPECT_EQ(connected->visible_window_pids(), std::nullopt) << "waiting for a reply";
    EXPECT_EQ(make_x11_window_source(system_tool_runner(), 300ms)->visible_window_pids(), std::nullopt)
        << "waiting for the connection";
    // The tracker goes on to its other sources.
    AppTracker tracker("linux", {&system_process_table(), &system_tool_runner(), connected, nullptr});
    tracker.get_all_open_applications();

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
    std::thread destroyer([&] {
        for (std::size_t i = 0; i < 60; ++i) {
            windows.destroy(i);
            std::this_thread::sleep_for(1ms);
        }
        done = true;
    });
    const auto source = make_x11_window_source(system_tool_runner());
    while (!done) {
        EXPECT_TRUE(source->visible_window_pids().has_value());
        EXPECT_TRUE(source->window_classes().has_value());
    }
    destroyer.join();
}

} // namespace
} // namespace ozmi
