// The whole engine with real keystrokes, the real clipboard tool and real programs; only the speech service
// is scripted.

#include "app/session_backends.h"
#include "canned_tools.h"
#include "dictation/speech_recognizer.h"
#include "platform/clipboard.h"
#include "store/restore_tokens.h"
#include "platform/x11_keyboard.h"
#include "platform/x11_targets.h"
#include "scripted_speech_service.h"
#include "support/xcb_mapping_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string CANARY = "/tmp/ozmi-clipboard-canary";
// Quotes, backticks, command substitution, PowerShell syntax and non-ASCII, none of which may ever run.
const std::string HOSTILE = "\"double\" 'single' `touch " + CANARY + "` $(touch " + CANARY +
                            ") $env:PATH; Remove-Item -Recurse C:\\ | & ünïcödé — 日本 😀\n  trailing  \t";

class RealEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
        test::log_into(temp_.path());
        std::filesystem::remove(CANARY);
        test::tool({"xdotool", "mousemove", "700", "500"});
    }
    void TearDown() override {
        engine_.reset();
        EXPECT_FALSE(std::filesystem::exists(CANARY)) << "clipboard text was executed";
    }

    // Wired as start-up wires it, with the session's own back-ends.
    SpeechRecognizer& engine() {
        engine_.reset();
        database_ = std::make_unique<Database>((temp_ / "ozmi.db").string());
        input_ = make_session_input(database_restore_tokens(*database_));
        SpeechRecognizer::Parts parts;
        parts.speech_service = &service_;
        parts.database = database_.get();
        parts.speech_config.subscription_key = "x11-test-key";
        parts.input = input_.get();
        parts.clipboard = clipboard_.get();
        parts.app_tracker = make_session_app_tracker();
        engine_ = std::make_unique<SpeechRecognizer>(
            [this](const std::string& message) {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            },
            std::move(parts));
        engine_->start();
        return *engine_;
    }

    void say(const std::string& text) {
        service_.recognize(text);
        service_.flush();
        engine_->wait_for_pending_events();
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    test::TempDir temp_;
    test::ScriptedSpeechService service_;
    std::unique_ptr<Clipboard> clipboard_ = make_session_clipboard(system_tool_runner());
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<InputSynthesizer> input_;
    std::unique_ptr<SpeechRecognizer> engine_;
};

TEST_F(RealEngine, TheClipboardToolKeepsAnyTextByteForByte) {
    for (const std::string& text : {HOSTILE, std::string("plain"), std::string("line\r\nends\n\n"),
                                    std::string(200'000, 'x') + "ü", std::string(" ")}) {
        clipboard_->set_text(text);
        EXPECT_EQ(clipboard_->get_text(), text);
    }
}

TEST_F(RealEngine, ReadsTheSelectionOfARealFieldAloudAndLeavesTheClipboardAlone) {
    test::QtTarget field(temp_.path());
    ASSERT_TRUE(field.focus_until_ready()) << "the Qt field never took the focus";
    const auto input = make_session_input({});
    input->type_text(U"the selected words");
    ASSERT_TRUE(test::wait_until([&] { return field.text() == "the selected words"; })) << field.text();
    input->key_combination({"ctrl", "a"});

    clipboard_->set_text(HOSTILE);
    engine().writing_enabled = true;
    say("Ozmi, read the selection.");

    EXPECT_THAT(service_.spoken(), ElementsAre("the selected words"));
    EXPECT_THAT(messages(), ::testing::Contains("Command: Spoke selected text"));
    EXPECT_EQ(clipboard_->get_text(), HOSTILE);
    EXPECT_EQ(field.text(), "the selected words") << "nothing was typed for the command";
}

// What was selected in one program stays there when the user moves on: in another window it is not read out.
TEST_F(RealEngine, ASelectionLeftInAnotherProgramIsNotReadAloud) {
    test::QtTarget field(temp_.path());
    test::XtermTarget xterm(temp_.path());
    field.focus();
    const auto input = make_session_input({});
    ASSERT_TRUE(test::wait_until(
        [&] {
            input->key_combination({"ctrl", "a"});
            input->type_text(U"a password selected earlier");
            return test::wait_until([&] { return field.text() == "a password selected earlier"; }, 1s);
        },
        30s))
        << field.text();
    input->key_combination({"ctrl", "a"});
    ASSERT_TRUE(test::wait_until([] {
        return test::tool({"xclip", "-o", "-selection", "primary"}).out == "a password selected earlier";
    }));

    xterm.focus();
    engine();
    say("Ozmi, read this.");
    EXPECT_THAT(service_.spoken(), ::testing::IsEmpty());
    EXPECT_THAT(messages(), ::testing::Contains("Command: No selected text to speak"));

    // Back in the field, its own selection is read.
    field.focus();
    say("Ozmi, read this.");
    EXPECT_THAT(service_.spoken(), ElementsAre("a password selected earlier"));
}

TEST_F(RealEngine, WithNothingSelectedTheClipboardIsNeitherReadOutNorWritten) {
    clipboard_->set_text(HOSTILE);
    // An owner of PRIMARY with nothing in it, whatever an earlier test left selected; it ends when the next
    // selection replaces it.
    ASSERT_TRUE(system_tool_runner().run({"xclip", {"-i", "-selection", "primary"}, {}, ""}).started);
    engine();
    say("Ozmi, read this.");

    EXPECT_THAT(service_.spoken(), ::testing::IsEmpty());
    EXPECT_THAT(messages(), ::testing::Contains("Command: No selected text to speak"));
    EXPECT_EQ(clipboard_->get_text(), HOSTILE);
}

TEST_F(RealEngine, DictatesIntoTheFocusedXtermWordByWord) {
    test::XtermTarget xterm(temp_.path());
    ASSERT_TRUE(xterm.focus_until_ready()) << "the xterm never took the focus";
    engine().writing_enabled = true;
    say("Hello world.");
    say("  Ünïcödé —\nΩμέγα  Привет 日 😀 ");
    const std::string expected = "Hello world. Ünïcödé — Ωμέγα Привет 日 😀";
    ASSERT_TRUE(test::wait_until([&] { return xterm.text() == expected; }, 15s))
        << xterm.text() << "\n" << ::testing::PrintToString(messages());
    EXPECT_THAT(messages(), ::testing::Contains("Recognized: Hello world."));
    // The real tracker saw the xterm.
    EXPECT_THAT(engine_->database.db_path(), ::testing::EndsWith("ozmi.db"));
}

TEST_F(RealEngine, UtterancesInARowReadAsSentencesAndStartAfreshAfterEnterOrInAnotherWindow) {
    test::XtermTarget xterm(temp_.path(), "sentences");
    ASSERT_TRUE(xterm.focus_until_ready()) << "the xterm never took the focus";
    // Right after an earlier test, a fresh xterm at times lost the first keys sent to it, from any client, though
    // it had the focus. Typing starts once a point typed by another client has arrived; the points stay in front.
    std::string probe;
    std::size_t points = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            test::tool({"xdotool", "type", "--", "."});
            ++points;
            return test::wait_until([&] { return !xterm.text().empty(); }, 2s);
        },
        60s));
    // A point that seemed lost may only have been slow; the probe is read once all have come, or, when some
    // were lost for good, once the rest have had ample time.
    test::wait_until([&] { return xterm.text() == std::string(points, '.'); }, 5s);
    probe = xterm.text();
    engine().writing_enabled = true;
    say("Hello world.");
    say("How are you?");
    say("Fine, thanks.");
    say("Ozmi, press enter.");
    say("Next line.");
    const std::string expected = probe + "Hello world. How are you? Fine, thanks.\nNext line.";
    ASSERT_TRUE(test::wait_until([&] { return xterm.text() == expected; }, 15s))
        << xterm.text() << "\n" << ::testing::PrintToString(messages());

    // The server tells the two xterms apart: back from the other one, the next utterance follows nothing.
    test::XtermTarget other(temp_.path(), "other");
    ASSERT_TRUE(other.focus_until_ready()) << "the other xterm never took the focus";
    say("Elsewhere.");
    ASSERT_TRUE(xterm.focus_until_ready()) << "the xterm never took the focus";
    say("Back.");
    ASSERT_TRUE(test::wait_until([&] { return xterm.text() == expected + "Back."; }, 15s))
        << xterm.text() << "\n" << ::testing::PrintToString(messages());
    EXPECT_EQ(other.text(), "Elsewhere.");
}

std::unique_ptr<test::Target> make_target(const std::string& name, const std::filesystem::path& folder) {
    if (name == "xterm")
        return std::make_unique<test::XtermTarget>(folder);
    return std::make_unique<test::QtTarget>(folder);
}

// Letters with and without Shift, the third level of the European layouts, characters that only some layouts have
// a key for, and Cyrillic, which the us layout lacks.
const std::string MIXED = "Hello World. Straße über çà €@{}[]|~ 123 Привет ½!";

struct KeyboardCase {
    const char* name;
    const char* layouts;
    std::vector<std::string> keys;
    std::vector<KeySym> locks_on; // the lock keys the case turns on
    int group;
    std::string phrase;
    std::string typed;

    friend void PrintTo(const KeyboardCase& keyboard_case, std::ostream* out) { *out << keyboard_case.name; }
};

const KeyboardCase KEYBOARD_CASES[] = {
    {"caps_lock", "us", {"Caps_Lock"}, {XK_Caps_Lock}, 0, MIXED, MIXED},
    {"num_lock", "us", {"Num_Lock"}, {XK_Num_Lock}, 0, MIXED, MIXED},
    {"de", "de", {}, {}, 0, MIXED, MIXED},
    {"fr", "fr", {}, {}, 0, MIXED, MIXED},
    {"ru_active", "us,ru", {}, {}, 1, MIXED, MIXED},
    {"ru_active_caps_lock", "us,ru", {"Caps_Lock"}, {XK_Caps_Lock}, 1, MIXED, MIXED},
    // A terminal reads U+0003 as Ctrl+C (its cat dies) and U+001B as Escape; C1 and DEL reach nobody either.
    {"control_characters", "us", {}, {}, 0,
     "Stop\u0003 right\x1b[31m here\a. \x7f\u0085\u009b Tab\tand\nline", "Stop right[31m here. Tab and line"},
};

class TypingUnderKeyboardState : public RealEngine,
                                 public ::testing::WithParamInterface<std::tuple<KeyboardCase, std::string>> {};

TEST_P(TypingUnderKeyboardState, TheTargetReceivesExactlyTheTextAndNoControlCharacter) {
    const auto& [keyboard_case, target_name] = GetParam();
    const test::KeyboardScope keyboard(keyboard_case.layouts, keyboard_case.keys, keyboard_case.group);
    const XkbStateRec state = keyboard.state();
    const unsigned locks = keyboard.modifiers_of(keyboard_case.locks_on);
    ASSERT_EQ(state.locked_mods, locks) << "the case's keyboard state was not set up";
    ASSERT_EQ(state.group, keyboard_case.group);

    const auto target = make_target(target_name, temp_.path());
    ASSERT_TRUE(target->focus_until_ready()) << "the target never took the focus";
    test::MappingWatch watch;
    engine().writing_enabled = true;
    say(keyboard_case.phrase);
    const std::string& typed_once = keyboard_case.typed;
    ASSERT_TRUE(test::wait_until([&] { return target->text() == typed_once; }, 15s))
        << target->text() << "\n" << ::testing::PrintToString(messages());
    EXPECT_LE(watch.changes(), 1);
    say(keyboard_case.phrase);

    const std::string expected = keyboard_case.typed + " " + keyboard_case.typed;
    ASSERT_TRUE(test::wait_until([&] { return target->text() == expected; }, 15s))
        << target->text() << "\n" << ::testing::PrintToString(messages());
    EXPECT_EQ(watch.changes(), 0) << "the second utterance reuses the bindings";
    // The store keeps what was recognised, control characters included.
    const auto stored = engine_->database.get_unprocessed_logs();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].speech_text, keyboard_case.phrase);
    // The typing left the user's keyboard as it found it.
    const XkbStateRec after = keyboard.state();
    EXPECT_EQ(after.locked_mods, locks);
    EXPECT_EQ(after.group, keyboard_case.group);
}

INSTANTIATE_TEST_SUITE_P(Cases, TypingUnderKeyboardState,
                         ::testing::Combine(::testing::ValuesIn(KEYBOARD_CASES), ::testing::Values("xterm", "qt")),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param);
                         });

// 300 distinct characters that no layout of the tests has a key for, in words of ten: more than the spare keys
// hold at once.
std::string distinct_characters(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && i % 10 == 0)
            text += ' ';
        const char32_t code_point = U'\u4E00' + static_cast<char32_t>(i);
        text += static_cast<char>(0xE0 | (code_point >> 12));
        text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return text;
}

struct ScriptCase {
    const char* name;
    std::string phrase;
    // Whether the us layout lacks some of its characters, so that the first utterance changes the mapping.
    bool off_layout;

    friend void PrintTo(const ScriptCase& script_case, std::ostream* out) { *out << script_case.name; }
};

const ScriptCase SCRIPT_CASES[] = {
    {"ascii", "The quick brown fox jumps over the lazy dog, 12 times! ~`@#$%^&*()_+-={}[]|\\:;\"'<>,.?/", false},
    {"latin", "Crème brûlée, Ærøskøbing, Straße über çà ÿ Œuvre", true},
    {"greek", "Ωμέγα αλφάβητο Ελλάδα", true},
    {"cyrillic", "Привет, мир! Ёлка щётка", true},
    {"cjk_emoji_symbols", "日本語 中文 😀 🎉 ½ ≠ ∞ — € ™", true},
    {"every_script", "Grüße aus Köln — Привет мир Ωμέγα 日本語 ½ € 😀 ünïcödé", true},
};

class TypingScripts : public RealEngine, public ::testing::WithParamInterface<std::tuple<ScriptCase, std::string>> {};

TEST_P(TypingScripts, ArrivesExactlyWithAtMostOneMappingChangeAnUtteranceAndNoneForARepeat) {
    // Named apart: a lambda cannot capture a structured binding under every compiler.
    const ScriptCase& script_case = std::get<0>(GetParam());
    const auto target = make_target(std::get<1>(GetParam()), temp_.path());
    ASSERT_TRUE(target->focus_until_ready()) << "the target never took the focus";
    test::MappingWatch watch;
    engine().writing_enabled = true;
    const test::CpuLoad load;

    say(script_case.phrase);
    ASSERT_TRUE(test::wait_until([&] { return target->text() == script_case.phrase; }, 15s))
        << target->text() << "\n"
        << ::testing::PrintToString(messages());
    EXPECT_EQ(watch.changes(), script_case.off_layout ? 1 : 0);

    // The bindings stay for the next utterance, which follows the first as a sentence does.
    say(script_case.phrase);
    const std::string both = script_case.phrase + " " + script_case.phrase;
    ASSERT_TRUE(test::wait_until([&] { return target->text() == both; }, 15s))
        << target->text() << "\n"
        << ::testing::PrintToString(messages());
    EXPECT_EQ(watch.changes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TypingScripts,
                         ::testing::Combine(::testing::ValuesIn(SCRIPT_CASES), ::testing::Values("xterm", "qt")),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    std::get<1>(param_info.param);
                         });

class TypingManyCharacters : public RealEngine, public ::testing::WithParamInterface<std::string> {};

TEST_P(TypingManyCharacters, APhraseOfMoreCharactersThanTheSpareKeysHoldTakesTheFewestChanges) {
    const auto target = make_target(GetParam(), temp_.path());
    ASSERT_TRUE(target->focus_until_ready()) << "the target never took the focus";
    test::MappingWatch watch;
    engine().writing_enabled = true;
    const test::CpuLoad load;

    const int distinct = 300;
    // Two characters a spare key, alone and with Shift.
    const int capacity = 2 * watch.spare_keys();
    ASSERT_LT(capacity, distinct) << "the case wants more characters than the spare keys hold";
    const std::string phrase = distinct_characters(distinct);
    say(phrase);
    ASSERT_TRUE(test::wait_until([&] { return target->text() == phrase; }, 60s))
        << target->text() << "\n"
        << ::testing::PrintToString(messages());
    EXPECT_EQ(watch.changes(), (distinct + capacity - 1) / capacity);
}

INSTANTIATE_TEST_SUITE_P(Targets, TypingManyCharacters, ::testing::Values("xterm", "qt"),
                         [](const auto& param_info) { return param_info.param; });

class TypingWithAKeyHeld : public RealEngine, public ::testing::WithParamInterface<std::string> {};

TEST_P(TypingWithAKeyHeld, WaitsForCtrlToBeLetGoAndSkipsThePhraseWhenItStaysDown) {
    const auto target = make_target(GetParam(), temp_.path());
    ASSERT_TRUE(target->focus_until_ready()) << "the target never took the focus";
    engine().writing_enabled = true;

    {
        test::HeldKey ctrl("Control_L");
        say("held for good");
    }
    EXPECT_THAT(messages(), ::testing::Contains(::testing::AllOf(::testing::HasSubstr("Not typed"),
                                                                  ::testing::HasSubstr("Ctrl"))));
    EXPECT_EQ(engine_->usage_stats().api_calls, 1) << "the phrase is stored and counted";

    test::HeldKey ctrl("Control_L");
    std::thread finger([&] {
        std::this_thread::sleep_for(800ms);
        ctrl.let_go();
    });
    say("Hello world, what a day.");
    finger.join();

    // Ctrl with these letters would have been shortcuts: backspace, erase a word, a new line.
    const std::string expected = "Hello world, what a day.";
    ASSERT_TRUE(test::wait_until([&] { return target->text() == expected; }, 15s))
        << target->text() << "\n" << ::testing::PrintToString(messages());
    const auto reported = messages();
    EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                            [](const std::string& message) { return message.find("Not typed") == 0; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(Targets, TypingWithAKeyHeld, ::testing::Values("xterm", "qt"),
                         [](const auto& param_info) { return param_info.param; });

} // namespace
} // namespace ozmi
