// The main window on a real X server with a window manager and a tray (scripts/xsession): borderless, on top,
// never taking the focus, global hotkeys that are swallowed, the tray icon and its menu, quitting.

#include "ui/live_log_view.h"
#include "ui/parlix_gui.h"
#include "ui/rounded_button.h"
#include "ui_test_support.h"
#include "app/session_backends.h"
#include "window_fixture.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest/QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gives back standard output alone, so a tool that fails without output looks the same as one that
// found nothing.
std::string run(const std::string& program, std::vector<std::string> args) {
    test::ProcessOptions options;
    options.args = std::move(args);
    options.timeout = 15s;
    return test::run_process(program, options).out;
}

std::string xdotool(std::vector<std::string> args) {
    return run("/usr/bin/xdotool", std::move(args));
}

std::string window_hex(WId id) {
    std::ostringstream text;
    text << "0x" << std::hex << id;
    return text.str();
}

// How many windows there are below the tray's panel: one more for every icon it holds.
int tray_window_count() {
    const std::string panel = xdotool({"search", "--class", "trayer"});
    int most = 0;
    std::istringstream ids(panel);
    for (std::string id; ids >> id;) {
        const std::string tree = run("/usr/bin/xwininfo", {"-tree", "-id", id});
        int count = 0;
        // Counts lines indented by at least five spaces, so windows nested deeper count too: a
        // child and its own child make 2.
        for (std::size_t at = tree.find("\n     "); at != std::string::npos; at = tree.find("\n     ", at + 1))
            ++count;
        // The search can give several ids; the fullest tree counts, and with no panel the result
        // stays 0.
        most = std::max(most, count);
    }
    return most;
}

// Runs this process's Qt events while waiting, which conditions on its own window need; returns
// false once the time is up.
bool process_events_until(const std::function<bool()>& condition, int timeout_ms = 10000) {
    return QTest::qWaitFor(condition, timeout_ms);
}

// Each test gets a fresh window on demand, and an xterm next to it if it asks for one. xdotool
// plays the user from outside, and the results are read from the X server, the window, the engine
// and the file the xterm writes.
class OnTheDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt picks its platform when the application object is made, so this has to come before
        // test_application(), which makes it once per process.
        qputenv("QT_QPA_PLATFORM", "xcb");
        test::test_application();
    }

    void SetUp() override {
        // An application made earlier in the process on another platform stays as it is; failing
        // here skips the test body.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under scripts/xsession";
        fixture_ = std::make_unique<test::WindowFixture>();
        // The desktop's own hotkeys, not the recording ones.
        fixture_->parts.hotkeys = make_session_hotkeys();
    }

    void TearDown() override { fixture_.reset(); }

    // An xterm that writes whatever reaches it into a file, focused.
    std::string start_focused_xterm() {
        typed_file_ = fixture_->temp / "typed.txt";
        test::ProcessOptions options;
        // Without -icanon the terminal would hold typed text back until Enter, which the tests
        // never press, and the file would stay empty.
        options.args = {"-u8", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + typed_file_.string() + "'"};
        xterm_ = std::make_unique<test::ChildProcess>("/usr/bin/xterm", options);
        std::string id;
        EXPECT_TRUE(test::wait_until([&] {
            std::istringstream found(xdotool({"search", "--onlyvisible", "--pid", std::to_string(xterm_->pid())}));
            found >> id;
            return !id.empty();
        }));
        xdotool({"windowactivate", "--sync", id});
        EXPECT_TRUE(test::wait_until([&] { return trimmed_active_window() == id; }));
        return id;
    }

    static std::string trimmed_active_window() {
        std::string id = xdotool({"getactivewindow"});
        // xdotool ends the id with a newline, so "123\n" becomes "123" and can be compared. The
        // cast is there because isspace is undefined for negative char values.
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
            id.pop_back();
        return id;
    }

    std::string typed() const { return test::read_file(typed_file_); }

    ParlixGUI& window() {
        ParlixGUI& gui = fixture_->window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&fixture_->root()));
        return gui;
    }

    std::unique_ptr<test::WindowFixture> fixture_;
    std::unique_ptr<test::ChildProcess> xterm_;
    std::filesystem::path typed_file_;
};

TEST_F(OnTheDesktop, TheWindowIsBorderlessOnTopAndLeavesTheFocusWithTheXterm) {
    // The xterm takes the focus before the window exists, so the checks below can tell whether
    // showing or clicking the window moves it.
    const std::string xterm = start_focused_xterm();
    ParlixGUI& gui = window();
    const std::string id = window_hex(fixture_->root().winId());

    EXPECT_TRUE(process_events_until([&] {
        return run("/usr/bin/xprop", {"-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") != std::string::npos;
    })) << run("/usr/bin/xprop", {"-id", id});
    // The window manager draws no frame around it.
    EXPECT_THAT(run("/usr/bin/xprop", {"-id", id, "_NET_FRAME_EXTENTS"}), HasSubstr("= 0, 0, 0, 0"));
    EXPECT_EQ(trimmed_active_window(), xterm) << "showing the window must not take the focus";

    // Clicks on its buttons do not take it either, and typing still reaches the xterm.
    const QPoint button = gui.writing_mode_btn->mapToGlobal(QPoint(10, 10));
    xdotool({"mousemove", std::to_string(button.x()), std::to_string(button.y()), "click", "1"});
    // Writing going off shows that the click arrived; without this wait the focus check below
    // would pass even for a missed click.
    EXPECT_TRUE(process_events_until([&] { return !fixture_->engine().writing_enabled; }));
    EXPECT_EQ(trimmed_active_window(), xterm);
    xdotool({"type", "ok"});
    EXPECT_TRUE(test::wait_until([&] { return typed() == "ok"; })) << typed();
    fixture_->settle(50);
    fixture_->root().grab().save(QString::fromStdString((test::screenshot_folder() / "main_window_x11.png").string()));
}

TEST_F(OnTheDesktop, HotkeysWorkFromAnotherApplicationAndAreSwallowed) {
    start_focused_xterm();
    ParlixGUI& gui = window();
    ASSERT_THAT(fixture_->log_text(), HasSubstr("Keyboard shortcuts enabled:\n"));

    // The xterm has the focus, so the window can get this only through a global hotkey.
    xdotool({"key", "ctrl+alt+s"});
    EXPECT_TRUE(process_events_until([&] { return fixture_->engine().running.load(); }));
    xdotool({"key", "ctrl+alt+s"});
    EXPECT_TRUE(process_events_until([&] { return !fixture_->engine().running; }));

    xdotool({"key", "ctrl+alt+m"});
    EXPECT_TRUE(process_events_until([&] { return gui.hidden && !fixture_->root().isVisible(); }));
    // Hidden, Ctrl+Alt+S still toggles listening and leaves the window hidden.
    xdotool({"key", "ctrl+alt+s"});
    EXPECT_TRUE(process_events_until([&] { return fixture_->engine().running.load(); }));
    EXPECT_FALSE(fixture_->root().isVisible());
    xdotool({"key", "ctrl+alt+m"});
    EXPECT_TRUE(process_events_until([&] { return !gui.hidden && fixture_->root().isVisible(); }));

    // With Caps Lock on the combinations still work.
    xdotool({"key", "Caps_Lock"});
    // Listening is still on from the press made while hidden, so this one has to stop it.
    xdotool({"key", "ctrl+alt+s"});
    EXPECT_TRUE(process_events_until([&] { return !fixture_->engine().running; }));
    // Caps Lock is a state of the X server and would otherwise last beyond this test.
    xdotool({"key", "Caps_Lock"});

    xdotool({"type", "done"});
    EXPECT_TRUE(test::wait_until([&] { return typed() == "done"; }))
        << "the combinations must not reach the xterm: " << typed();
}

TEST_F(OnTheDesktop, ACombinationHeldByAnotherProgramIsReported) {
    // Another client takes Ctrl+Alt+S first, in every Lock variant, as a desktop shortcut daemon would.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root_window = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 's');
    // A grab matches the modifiers exactly, so Ctrl+Alt alone would miss the key with Lock on. The
    // four masks are none, Lock, Mod2 and both.
    for (const int lock : {0, int{XCB_MOD_MASK_LOCK}, int{XCB_MOD_MASK_2}, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2})
        xcb_grab_key(other, 1, root_window, static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | lock),
                     codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    free(codes);
    xcb_key_symbols_free(symbols);
    // Requests wait in a buffer. Asking for a reply sends them and waits until the server has
    // dealt with the grabs before it, so the window cannot register first.
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));

    window();
    EXPECT_THAT(fixture_->log_text(),
                HasSubstr("Could not register shortcuts: Ctrl+Alt+S is already taken by another program\n"));
    EXPECT_THAT(fixture_->log_text(), ::testing::Not(HasSubstr("Keyboard shortcuts enabled:")));
    // Closing the connection makes the server drop the grabs, so it comes after the checks, and
    // later tests do not run into them.
    xcb_disconnect(other);
}

TEST_F(OnTheDesktop, TheTrayIconShowsItsMenuOfFourEntries) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ParlixGUI& gui = window();
    // The icon has no size until the tray has taken it in, and a centre worked out before that
    // would send the clicks elsewhere.
    ASSERT_TRUE(process_events_until([&] { return gui.icon->geometry().width() > 0; }));
    const QPoint centre = gui.icon->geometry().center();
    xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "3"});
    ASSERT_TRUE(process_events_until([&] { return gui.tray_menu->isVisible(); }));
    QStringList entries;
    for (QAction* action : gui.tray_menu->actions())
        entries << action->text();
    EXPECT_EQ(entries,
              QStringList({QStringLiteral("Restore Window (Ctrl+Alt+M)"), QStringLiteral("Start/Stop (Ctrl+Alt+S)"),
                           QStringLiteral("Clear Log"), QStringLiteral("Exit (Ctrl+Alt+X)")}));
    // An open menu takes the mouse, so the later click on the icon might only close it.
    gui.tray_menu->hide();

    // Hidden to the tray, a click on the icon brings the window back.
    gui.minimize_to_tray();
    EXPECT_TRUE(process_events_until([&] { return !fixture_->root().isVisible(); }));
    xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
    EXPECT_TRUE(process_events_until([&] { return fixture_->root().isVisible() && !gui.hidden; }));
}

TEST_F(OnTheDesktop, CtrlAltXQuitsWithStatusZeroAndTakesTheTrayIconAlong) {
    // Taken before the session starts, so a higher count means the icon is shown and the same
    // count again means it is gone.
    const int tray_before = tray_window_count();
    test::ProcessOptions options;
    // The session places its log by its current folder, so app_log.txt ends up where it is read
    // below.
    options.working_directory = fixture_->temp.path();
    // A separate process, because the fixture's end_event_loop only records a line and gives no
    // exit status.
    test::ChildProcess session(OZMI_UI_SESSION, options);
    ASSERT_TRUE(test::wait_until([&] { return !xdotool({"search", "--onlyvisible", "--name", "^Parlix$"}).empty(); }));
    ASSERT_TRUE(test::wait_until([&] { return tray_window_count() > tray_before; })) << "the icon is in the tray";
    // The hotkeys are grabbed once the window is up; give the event loop its first turn.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(fixture_->temp / "app_log.txt").find("Ctrl+Alt+X: Exit") != std::string::npos; }));

    xdotool({"key", "ctrl+alt+x"});
    const test::ProcessResult result = session.wait(15s);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("event loop ended"));
    EXPECT_TRUE(test::wait_until([&] { return tray_window_count() == tray_before; })) << "the icon is gone";
}

} // namespace
} // namespace ozmi
