// Real keystrokes into real programs under the test session's X server and window manager.

#include "platform/failsafe.h"
#include "platform/input_synthesizer.h"
#include "platform/input_synthesizer_x11.h"
#include "base/text.h"
#include "platform/x11_keyboard.h"
#include "platform/x11_targets.h"
#include "support/test_support.h"
#include "support/xcb_mapping_watch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace ozmi {
namespace {

using test::CpuLoad;
using test::QtTarget;
using test::Target;
using test::tool;
using test::XtermTarget;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string HELLO = "Hello world.";
const std::string UNICODE_LINE = "Crème brûlée, Ærøskøbing — Ωμέγα, Привет, 日 😀 ½ ≠ ∞";

class RealTyping : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
        test::log_into(temp_.path());
        tool({"xdotool", "mousemove", "700", "500"});
        if (GetParam() == "xterm")
            target_ = std::make_unique<XtermTarget>(temp_.path());
        else
            target_ = std::make_unique<QtTarget>(temp_.path());
        target_->focus();
        // The keyboard reaches the window once the window manager has handed it the focus.
        std::this_thread::sleep_for(200ms);
    }

    // Types the words as the engine does: word by word, single spaces between them.
    void type_words(InputSynthesizer& input, const std::string& line) {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            words.push_back(word);
        for (std::size_t i = 0; i < words.size(); ++i) {
            input.type_text(decode_utf8(words[i]));
            if (i + 1 < words.size())
                input.press_key("space");
        }
    }

    bool shows(const std::string& expected) {
        return test::wait_until([&] { return target_->text() == expected; }, 15s);
    }

    test::TempDir temp_;
    std::unique_ptr<Target> target_;
};

TEST_P(RealTyping, TypesAsciiAndUnicodeExactlyEvenWithEveryCoreBusy) {
    const auto input = make_xtest_input_synthesizer();
    type_words(*input, HELLO);
    ASSERT_TRUE(shows(HELLO)) << "got: " << target_->text();

    const bool is_xterm = GetParam() == "xterm";
    std::string expected = HELLO;
    if (is_xterm) {
        input->press_key("enter");
        expected += "\n";
    } else {
        input->type_text(U" ");
        expected += " ";
    }
    type_words(*input, UNICODE_LINE);
    expected += UNICODE_LINE;
    ASSERT_TRUE(shows(expected)) << "got: " << target_->text();

    {
        const CpuLoad load;
        input->type_text(is_xterm ? U"\n" : U" ");
        expected += is_xterm ? "\n" : " ";
        type_words(*input, UNICODE_LINE + " " + HELLO);
        expected += UNICODE_LINE + " " + HELLO;
        ASSERT_TRUE(shows(expected)) << "got: " << target_->text();
    }
}

TEST_P(RealTyping, ThePointerInACornerStopsEverySynthesizedAction) {
    enable_input_failsafe();
    const auto input = make_xtest_input_synthesizer();
    input->type_text(U"a");
    ASSERT_TRUE(shows("a"));

    for (const auto& [x, y] : {std::pair{"0", "0"}, {"1919", "0"}, {"0", "1079"}, {"1919", "1079"}}) {
        tool({"xdotool", "mousemove", x, y});
        // Asking for the held keys looks at the pointer too, and only the action after it fails.
        EXPECT_NO_THROW(input->held_modifiers());
        EXPECT_THROW(input->type_text(U"x"), FailsafeTriggered) << x << "," << y;
        EXPECT_THROW(input->press_key("enter"), FailsafeTriggered);
        EXPECT_THROW(input->key_combination({"shift", "b"}), FailsafeTriggered);
        EXPECT_THROW(input->scroll_wheel(600), FailsafeTriggered);
    }
    tool({"xdotool", "mousemove", "700", "500"});
    input->type_text(U"z");
    ASSERT_TRUE(shows("az")) << "nothing of the stopped actions arrived; got: " << target_->text();
}

INSTANTIATE_TEST_SUITE_P(Targets, RealTyping, ::testing::Values("xterm", "qt"),
                         [](const auto& param_info) { return param_info.param; });

// GTK and the browser read a changed keyboard mapping their own ways; GTK's entry shows the text only once Enter
// ends it.
class FieldOfItsOwnKind : public ::testing::TestWithParam<std::string> {};

TEST_P(FieldOfItsOwnKind, ReceivesEveryScriptRightAfterTheMappingChanges) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    test::TempDir temp;
    test::log_into(temp.path());
    tool({"xdotool", "mousemove", "700", "500"});
    std::unique_ptr<Target> field;
    if (GetParam() == "gtk")
        field = std::make_unique<test::GtkTarget>(temp.path());
    else
        field = std::make_unique<test::BrowserTarget>(temp.path());
    Target& target = *field;
    target.focus();
    std::this_thread::sleep_for(200ms);
    const auto input = make_xtest_input_synthesizer();
    const CpuLoad load;
    const std::string line = UNICODE_LINE + " Ζεύς ψυχή ξένος Ёлка щётка 中文 🎉 ™";
    input->prepare_text(decode_utf8(line));
    for (const std::string& word : {UNICODE_LINE, std::string(" Ζεύς ψυχή ξένος Ёлка щётка 中文 🎉 ™")})
        input->type_text(decode_utf8(word));
    input->press_key("enter");
    ASSERT_TRUE(test::wait_until([&] { return target.text() == line + "\n"; }, 15s)) << "got: " << target.text();
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldOfItsOwnKind, ::testing::Values("gtk", "browser"),
                         [](const auto& param_info) { return param_info.param; });

// Whether a key gives {sym}, in the map as a client that connects now reads it.
bool keyboard_gives(KeySym sym) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const KeyCode code = XKeysymToKeycode(display, sym);
    XCloseDisplay(display);
    return code != 0;
}

// The keys bound for characters the layout lacks stay bound while they are in use, go back to the desktop all
// in one change once none has been used for the idle limit, and are bound afresh when those characters come again.
TEST(RealInput, BoundKeysGoBackInOneChangeAfterTheIdleLimitAndAreBoundAgainWhenNeeded) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    test::TempDir temp;
    test::log_into(temp.path());
    tool({"xdotool", "mousemove", "700", "500"});
    XtermTarget target(temp.path());
    target.focus();
    std::this_thread::sleep_for(200ms);
    test::MappingWatch watch;
    const auto input = make_x11_input_synthesizer(100ms);
    const KeySym omega = 0x01000000 | U'Ω';
    ASSERT_FALSE(keyboard_gives(omega)) << "the test needs a layout without Greek";

    const std::string greek = "Ωμέγα ψυχή";
    input->type_text(decode_utf8(greek));
    ASSERT_TRUE(test::wait_until([&] { return target.text() == greek; }, 15s)) << "got: " << target.text();
    EXPECT_EQ(watch.changes(), 1);

    ASSERT_TRUE(test::wait_until([&] { return !keyboard_gives(omega); }, 30s)) << "the keys were never given back";
    EXPECT_EQ(watch.changes(), 1) << "every key goes back in the same change";

    input->type_text(decode_utf8(" " + greek));
    ASSERT_TRUE(test::wait_until([&] { return target.text() == greek + " " + greek; }, 15s)) << "got: " << target.text();
    EXPECT_EQ(watch.changes(), 1);
}

TEST(RealInput, EnterCombinationsAndTheWheelReachTheFocusedWindow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    test::TempDir temp;
    test::log_into(temp.path());
    QtTarget target(temp.path());
    target.focus();
    target.point_at();
    std::this_thread::sleep_for(200ms);
    const auto input = make_xtest_input_synthesizer();

    input->key_combination({"shift", "q"});
    ASSERT_TRUE(test::wait_until([&] { return target.text() == "Q"; })) << target.text();
    input->press_key("enter");
    input->press_key("enter");
    ASSERT_TRUE(test::wait_until([&] { return target.enters() == "enter\nenter\n"; })) << target.enters();

    input->scroll_wheel(600);
    ASSERT_TRUE(test::wait_until([&] { return target.wheel() == "600"; })) << "five clicks of 120: " << target.wheel();
    input->scroll_wheel(-600);
    ASSERT_TRUE(test::wait_until([&] { return target.wheel() == "0"; })) << target.wheel();
}

// What holds typing back is a key that is down: a lock or a sticky key's latch is no key being held, and a key
// held under a lock still is one.
TEST(RealInput, HeldModifiersAreTheKeysDownNotTheLocksOrLatches) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    test::TempDir temp;
    test::log_into(temp.path());
    tool({"xdotool", "mousemove", "700", "500"});
    struct Case {
        const char* name;
        std::string layout;
        std::vector<std::string> locks;
        std::vector<std::string> held;
        unsigned latched;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing", "us", {}, {}, 0, {}},
        {"Shift", "us", {}, {"Shift_L"}, 0, {"Shift"}},
        {"Ctrl and Alt", "us", {}, {"Control_L", "Alt_L"}, 0, {"Ctrl", "Alt"}},
        {"Super", "us", {}, {"Super_L"}, 0, {"Super"}},
        {"AltGr", "de", {}, {"ISO_Level3_Shift"}, 0, {"AltGr"}},
        {"Caps Lock and Num Lock on", "us", {"Caps_Lock", "Num_Lock"}, {}, 0, {}},
        {"Shift under Caps Lock", "us", {"Caps_Lock"}, {"Shift_R"}, 0, {"Shift"}},
        {"Shift latched", "us", {}, {}, ShiftMask, {}},
        {"Ctrl held, Shift latched", "us", {}, {"Control_R"}, ShiftMask, {"Ctrl"}},
    };
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    for (const auto& c : cases) {
        const test::KeyboardScope keyboard(c.layout, c.locks);
        // A new connection for each layout, as the program has after a change it was told of.
        const auto input = make_xtest_input_synthesizer();
        std::vector<std::unique_ptr<test::HeldKey>> fingers;
        for (const auto& key : c.held)
            fingers.push_back(std::make_unique<test::HeldKey>(key));
        XkbLatchModifiers(display, XkbUseCoreKbd, 0xFF, c.latched);
        XSync(display, False);
        EXPECT_THAT(input->held_modifiers(), ::testing::UnorderedElementsAreArray(c.expected)) << c.name;
        fingers.clear();
        XkbLatchModifiers(display, XkbUseCoreKbd, 0xFF, 0);
        XSync(display, False);
        EXPECT_THAT(input->held_modifiers(), ::testing::IsEmpty()) << c.name << ", all let go";
    }
    XCloseDisplay(display);
}

// Xlib's own handler ends the whole process from whichever thread meets the loss first; typing must fail like
// any other action instead, and say why in the log.
TEST(RealInput, LosingTheXServerFailsTheActionWithALogLineAndLeavesTheProcessAlive) {
    test::TempDir temp;
    const fs::path log = test::log_into(temp.path());
    // A server of this test's own, which it can take away.
    const fs::path display_file = temp.path() / "display";
    test::ProcessOptions options;
    options.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>'" + display_file.string() + "'"};
    test::ChildProcess server("/bin/sh", options);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(display_file) && !test::read_file(display_file).empty(); }));
    const std::string session_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", (":" + test::trimmed(test::read_file(display_file))).c_str(), 1);
    auto input = make_xtest_input_synthesizer();
    input->type_text(U"a");
    ::setenv("DISPLAY", session_display.c_str(), 1);

    server.send_signal(SIGKILL);
    server.wait();
    EXPECT_THROW(input->type_text(U"b"), InputError);
    EXPECT_THROW(input->press_key("enter"), InputError);
    EXPECT_THROW(input->held_modifiers(), InputError);
    input.reset();
    const std::string logged = test::read_file(log);
    EXPECT_THAT(logged, ::testing::HasSubstr("Lost the connection to the X server"));
    EXPECT_EQ(logged.find("Lost the connection"), logged.rfind("Lost the connection")) << "one line, not one a call";
}

} // namespace
} // namespace ozmi
