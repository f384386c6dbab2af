#pragma once

#include "canned_tools.h"
#include "dictation/speech_recognizer.h"
#include "platform/global_hotkeys.h"
#include "recording_input_synthesizer.h"
#include "scripted_speech_service.h"
#include "base/log_callback.h"
#include "support/test_support.h"
#include "ui/parlix_gui.h"
#include "ui/root_window.h"

#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ozmi::test {

// What the window did with its hotkeys; the test fires them as the desktop would.
struct HotkeyRecord {
    std::vector<std::string> registered;
    std::vector<std::function<void()>> actions;
    // A combination whose registration fails, as when another program holds it.
    std::string taken;
    int removals = 0;

    void press(const std::string& combination) const;
};

class RecordingHotkeys final : public GlobalHotkeys {
public:
    explicit RecordingHotkeys(std::shared_ptr<HotkeyRecord> record) : record_(std::move(record)) {}
    void add_hotkey(const KeyCombination& combination, std::function<void()> action) override;
    void remove_all_hotkeys() override;

private:
    std::shared_ptr<HotkeyRecord> record_;
};

// The real main window on the real engine, which listens through the scripted speech service. Everything
// outside (store, log file, pictures) lives in a fresh folder.
class WindowFixture {
public:
    WindowFixture();
    ~WindowFixture();

    // Builds the engine and the window on first use, as start-up does, and lets the queued layout steps run.
    ParlixGUI& window();
    SpeechRecognizer& engine();
    // The one store of the engine, the AI processor and the notes window.
    Database& database();
    RootWindow& root() { return *root_; }

    // The live log's text.
    std::string log_text() const;
    // Waits for {text} to show in the live log, processing events.
    bool wait_for_log(const std::string& text, int timeout_ms = 5000) const;
    // Lets queued events and timers run for {ms}.
    static void settle(int ms = 150);

    // Dictates {text} through the fake service and waits until the window shows its usage block.
    void dictate(const std::string& text);

    TempDir temp;
    std::filesystem::path log_file;
    ScriptedSpeechService service;
    RecordingInputSynthesizer input;
    CannedClipboard clipboard;
    CannedToolRunner tools;
    CannedProcessTable processes;
    std::shared_ptr<HotkeyRecord> hotkeys = std::make_shared<HotkeyRecord>();
    // The window's parts; the AI processor is made by window(), through make_ai_processor when that is set.
    ParlixGUI::Parts parts;
    std::function<std::unique_ptr<AIProcessor>(Database& database, AIProcessor::LogFunction callback)>
        make_ai_processor;
    // Everything the window reported outward, in order: analytics events, opened addresses, the loop's end.
    std::vector<std::string> events;
    LogCallback log_callback;
    LogCallback ai_log;

private:
    std::unique_ptr<Database> database_;
    std::unique_ptr<SpeechRecognizer> engine_;
    std::unique_ptr<RootWindow> root_;
    std::unique_ptr<ParlixGUI> gui_;
};

} // namespace ozmi::test
