// The user's clicks and keys between two utterances, on the test session's X server with real programs.
//
// Every input on Xvfb is XTest's: xdotool's clicks and keys stand in for the user's, and Ozmi's own keys come
// the same way, so what is shown here is that Ozmi's own typing never counts as the user's while anybody else's
// does, however it reaches the server.

#include "app/session_backends.h"
#include "dictation/speech_recognizer.h"
#include "platform/user_input.h"
#include "platform/x11_targets.h"
#include "scripted_speech_service.h"

#include <gtest/gtest.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;

// What happens between two marks, as xdotool does it, whether the second mark differs from the first, and what
// it types into the xterm.
struct BetweenCase {
    const char* name;
    std::vector<std::string> xdotool; // empty: nothing happens
    bool user_input;
    std::string typed;

    friend void PrintTo(const BetweenCase& between, std::ostream* out) { *out << between.name; }
};

const BetweenCase BETWEEN_CASES[] = {
    {"nothing", {}, false, ""},
    {"click", {"xdotool", "click", "1"}, true, ""},
    {"right_click", {"xdotool", "click", "3"}, true, ""},
    {"key", {"xdotool", "key", "x"}, true, "x"},
    {"shifted_key", {"xdotool", "key", "shift+x"}, true, "X"},
    // None of these moves a caret.
    {"wheel", {"xdotool", "click", "5"}, false, ""},
    {"pointer_moved", {"xdotool", "mousemove", "320", "170"}, false, ""},
    {"modifier_alone", {"xdotool", "key", "Shift_L"}, false, ""},
};

// Chords of Ctrl and Alt, as Ozmi's own hotkeys are, which would reach the xterm as control sequences: for the
// watcher alone.
const BetweenCase CHORD_CASES[] = {
    {"ctrl_alt_letter", {"xdotool", "key", "ctrl+alt+s"}, false, ""},
    // Ctrl alone with a key is an editing shortcut (Ctrl+End goes to the end of the text).
    {"ctrl_letter", {"xdotool", "key", "ctrl+e"}, true, ""},
};

void act(const BetweenCase& between) {
    if (!between.xdotool.empty()) {
        ASSERT_EQ(test::tool(between.xdotool).exit_code, 0) << between.name;
    }
}

class Between : public ::testing::TestWithParam<BetweenCase> {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
        test::log_into(temp_.path());
    }
    test::TempDir temp_;
};

// The watcher alone: a mark taken once Ozmi's own keys are delivered, against one taken after the case.
TEST_P(Between, TheWatcherCountsAnyoneElsesPressButNotOzmisDeliveredKeys) {
    const auto watcher = make_x11_user_input_watcher();
    ASSERT_NE(watcher, nullptr) << "Xvfb offers XInput 2";
    test::XtermTarget xterm(temp_.path(), "watched");
    xterm.focus();
    test::tool({"xdotool", "mousemove", "300", "150"});
    const auto input = make_session_input({});
    input->type_text(U"typed by Ozmi");
    input->press_key("space");
    input->wait_until_delivered();
    const std::optional<std::uint64_t> before = watcher->mark();
    ASSERT_TRUE(before.has_value());

    act(GetParam());

    const std::optional<std::uint64_t> after = watcher->mark();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after != *before, GetParam().user_input);
}

// The engine as start-up wires it, with the session's own back-ends, typing three utterances into an xterm with
// the case between the first two.
TEST_P(Between, TheNextUtteranceStartsAfreshAfterTheUsersClickOrKeyAndTheOneAfterItJoinsAgain) {
    test::XtermTarget xterm(temp_.path(), "between");
    xterm.focus();
    const std::string probe = xterm.wait_until_keys_arrive();
    ASSERT_FALSE(probe.empty()) << "no key ever reached the xterm";
    test::tool({"xdotool", "mousemove", "300", "150"});

    Database database((temp_ / "ozmi.db").string());
    test::ScriptedSpeechService service;
    const auto input = make_session_input({});
    const auto user_input = make_session_user_input();
    const auto clipboard = make_session_clipboard(system_tool_runner());
    SpeechRecognizer::Parts parts;
    parts.speech_service = &service;
    parts.database = &database;
    parts.speech_config.subscription_key = "x11-test-key";
    parts.input = input.get();
    parts.user_input = user_input.get();
    parts.clipboard = clipboard.get();
    parts.app_tracker = make_session_app_tracker();
    SpeechRecognizer engine([](const std::string&) {}, std::move(parts));
    engine.start();
    engine.writing_enabled = true;
    const auto say = [&](const std::string& text) {
        service.recognize(text);
        service.flush();
        engine.wait_for_pending_events();
    };

    say("Hello world.");
    act(GetParam());
    say("How are you?");
    say("Fine.");
    const std::string expected = probe + "Hello world." + GetParam().typed + (GetParam().user_input ? "" : " ") +
                                 "How are you? Fine.";
    EXPECT_TRUE(test::wait_until([&] { return xterm.text() == expected; }, 15s)) << xterm.text();
    engine.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, Between, ::testing::ValuesIn(BETWEEN_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class Chord : public Between {};

TEST_P(Chord, TheWatcherCountsAKeyUnderCtrlButNotUnderCtrlAndAlt) {
    const auto watcher = make_x11_user_input_watcher();
    ASSERT_NE(watcher, nullptr);
    const std::optional<std::uint64_t> before = watcher->mark();
    act(GetParam());
    const std::optional<std::uint64_t> after = watcher->mark();
    ASSERT_TRUE(before.has_value() && after.has_value());
    EXPECT_EQ(*after != *before, GetParam().user_input);
}

INSTANTIATE_TEST_SUITE_P(Cases, Chord, ::testing::ValuesIn(CHORD_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace ozmi
