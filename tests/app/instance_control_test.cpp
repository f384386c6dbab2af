// The commands for the running instance, through the real program on a session bus of the test's own. The
// program's copy outside the build tree logs beside itself, so each test has its own log and database.

#include "fake_portal.h"
#include "private_bus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const COMMANDS[] = {"--toggle-listening", "--toggle-window", "--quit"};

class InstanceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"app", "work", "home", "cfg", "sender"})
            fs::create_directories(temp_ / folder);
        fs::copy_file(OZMI_EXECUTABLE, executable());
    }

    fs::path executable() const { return temp_ / "app" / "ozmi"; }
    fs::path log_file() const { return temp_ / "app" / "app_log.txt"; }
    fs::path database() const { return temp_ / "work" / "ozmi.db"; }

    test::ProcessOptions options(const fs::path& working_directory, std::vector<std::string> args = {}) const {
        test::ProcessOptions result;
        result.args = std::move(args);
        result.working_directory = working_directory;
        result.environment = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", (temp_ / "home").string()},
            {"XDG_CONFIG_HOME", (temp_ / "cfg").string()},
            {"OZMI_SPEECH_KEY", "instance-test-key"},
            // Listening starts for real: nothing may leave the machine.
            {"OZMI_SPEECH_ENDPOINT", "ws://127.0.0.1:9/speech"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", std::nullopt},
        };
        result.timeout = 20s;
        return result;
    }

    test::ProcessResult send(const std::string& command) const {
        return test::run_process(executable(), options(temp_ / "sender", {command}));
    }

    // Up once the window has said its last start-up line; the bus name is taken before that.
    std::unique_ptr<test::ChildProcess> start_instance() const {
        auto child = std::make_unique<test::ChildProcess>(executable(), options(temp_ / "work"));
        EXPECT_TRUE(test::wait_until([&] { return count_in_log("AI processing") > 0; }, 15s))
            << test::read_file(log_file());
        return child;
    }

    int count_in_log(const std::string& text) const { return test::count_lines_with(log_file(), text); }

    test::TempDir temp_;
    test::PrivateBus bus_;
};

// Nothing owns the name: each command says so and fails, and sets up nothing of the program on the way.
TEST_F(InstanceCommands, WithNoInstanceEachCommandFailsAndTouchesNothing) {
    for (const char* command : COMMANDS) {
        SCOPED_TRACE(command);
        const auto result = send(command);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Ozmi is not running.\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fs::exists(log_file()));
    EXPECT_TRUE(fs::is_empty(temp_ / "sender")) << "a database or a log appeared";
}

TEST_F(InstanceCommands, WithoutASessionBusTheCommandFailsSayingWhy) {
    auto run = options(temp_ / "sender", {"--quit"});
    run.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    run.environment["XDG_RUNTIME_DIR"] = (temp_ / "home").string();
    const auto result = test::run_process(executable(), run);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("no D-Bus session bus"), std::string::npos) << result.err;
}

// The commands go to the instance that runs, never take its guard and open nothing of their own; the window
// command leaves it running, the listening command runs the hotkey's toggle, and quitting ends it cleanly.
TEST_F(InstanceCommands, EachCommandReachesTheRunningInstance) {
    auto instance = start_instance();
    EXPECT_EQ(count_in_log("cannot reach this Ozmi"), 0) << test::read_file(log_file());

    for (int i = 0; i < 2; ++i) {
        const auto window = send("--toggle-window");
        EXPECT_EQ(window.exit_code, 0) << window.err;
        EXPECT_EQ(window.out, "") << "took the single-instance guard";
    }

    // Without a microphone listening never gets going, so each toggle starts it anew: two toggles, two starts.
    for (int i = 1; i <= 2; ++i) {
        const auto toggle = send("--toggle-listening");
        EXPECT_EQ(toggle.exit_code, 0) << toggle.err;
        EXPECT_TRUE(test::wait_until([&] { return count_in_log("Starting Azure Speech Recognition...") == i; }))
            << test::read_file(log_file());
    }

    const auto quit = send("--quit");
    EXPECT_EQ(quit.exit_code, 0) << quit.err;
    const auto ended = instance->wait(15s);
    EXPECT_FALSE(ended.timed_out) << "--quit did not end the instance";
    EXPECT_EQ(ended.exit_code, 0) << ended.err;

    EXPECT_EQ(count_in_log("Application started"), 1) << "a command started a second program";
    EXPECT_TRUE(fs::is_empty(temp_ / "sender"));
    const auto after = send("--quit");
    EXPECT_EQ(after.exit_code, 1);
    EXPECT_EQ(after.err, "Ozmi is not running.\n");
}

// The real program in a Wayland session whose desktop offers global shortcuts: it binds its three chords there,
// and the desktop's activation does what the chord does.
TEST_F(InstanceCommands, InAWaylandSessionThePortalShortcutsReachTheRunningInstance) {
    test::FakePortal portal(bus_.address(), {});
    auto run = options(temp_ / "work");
    run.environment["WAYLAND_DISPLAY"] = "wayland-test";
    test::ChildProcess instance(executable(), run);
    ASSERT_TRUE(test::wait_until([&] { return count_in_log("Global hotkeys bound through the desktop") == 1; }, 15s))
        << test::read_file(log_file());
    std::vector<std::string> ids;
    for (const auto& shortcut : portal.record().bound)
        ids.push_back(shortcut.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"toggle-listening", "toggle-window", "quit"}));

    portal.activate("toggle-listening");
    EXPECT_TRUE(test::wait_until([&] { return count_in_log("Starting Azure Speech Recognition...") == 1; }))
        << test::read_file(log_file());
    portal.activate("quit");
    const auto ended = instance.wait(15s);
    EXPECT_FALSE(ended.timed_out) << "the quit shortcut did not end the program";
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(count_in_log("Could not register shortcuts"), 0) << test::read_file(log_file());
}

} // namespace
} // namespace ozmi
