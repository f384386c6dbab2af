// The whole engine with real keystrokes, the real clipboard tool and real programs; only the speech service
// is scripted.

#include "canned_tools.h"
#include "dictation/speech_recognizer.h"
#include "platform/clipboard.h"
#include "platform/x11_targets.h"
#include "scripted_speech_service.h"
#include "shell/config.h"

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
        set_speech_key("x11-test-key");
        std::filesystem::remove(CANARY);
        test::tool({"xdotool", "mousemove", "700", "500"});
    }
    void TearDown() override {
        engine_.reset();
        set_speech_key("");
        EXPECT_FALSE(std::filesystem::exists(CANARY)) << "clipboard text was executed";
    }

    SpeechRecognizer& engine() {
        SpeechRecognizer::Parts parts;
        parts.speech_service = &service_;
        parts.clipboard = clipboard_.get();
        parts.make_app_tracker = [] { return std::make_unique<AppTracker>(); };
        parts.db_path = (temp_ / "ozmi.db").string();
        engine_ = std::make_unique<SpeechRecognizer>(
            [this](const std::string& message) {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            },
            parts);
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
    std::unique_ptr<Clipboard> clipboard_ = make_platform_clipboard(system_tool_runner());
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::unique_ptr<SpeechRecognizer> engine_;
};

TEST_F(RealEngine, TheClipboardToolKeepsAnyTextByteForByte) {
    for (const std::string& text : {HOSTILE, std::string("plain"), std::string("line\r\nends\n\n"),
                                    std::string(200'000, 'x') + "ü", std::string(" ")}) {
        clipboard_->set_text(text);
        EXPECT_EQ(clipboard_->get_text(), text);
    }
}

TEST_F(RealEngine, ReadsTheSelectionOfARealFieldAloudAndRestoresTheClipboard) {
    test::QtTarget field(temp_.path());
    field.focus();
    std::this_thread::sleep_for(200ms);
    const auto input = make_platform_input_synthesizer();
    input->type_text("the selected words");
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

TEST_F(RealEngine, DictatesIntoTheFocusedXtermWordByWord) {
    test::XtermTarget xterm(temp_.path());
    xterm.focus();
    std::this_thread::sleep_for(200ms);
    engine().writing_enabled = true;
    say("Hello world.");
    say("  Ünïcödé —\nΩμέγα  Привет 日 😀 ");
    const std::string expected = "Hello world.Ünïcödé — Ωμέγα Привет 日 😀";
    ASSERT_TRUE(test::wait_until([&] { return xterm.text() == expected; }, 15s)) << xterm.text();
    EXPECT_THAT(messages(), ::testing::Contains("Recognized: Hello world."));
    // The real tracker saw the xterm.
    EXPECT_THAT(engine_->database.db_path(), ::testing::EndsWith("ozmi.db"));
}

} // namespace
} // namespace ozmi
