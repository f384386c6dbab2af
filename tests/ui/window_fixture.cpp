/*
 * Runs the real main window and engine against doubles, so that a test can drive them and read
 * back what they did. The constructor fills parts and the canned answers; a test may change parts
 * until the first window() call, which builds the engine, moves parts into the ParlixGUI and
 * attaches the log. From then on hotkeys and events, which the fixture keeps, show what the window
 * registers and reports. log_text() and wait_for_log() read the window's log area, so window() has
 * to come first.
 */
#include "window_fixture.h"

#include "app/program_parts.h"

#include "ui/live_log_view.h"
#include "ui_test_support.h"

#include <QtTest/QTest>

namespace ozmi::test {

void HotkeyRecord::press(const std::string& combination) const {
    // registered and actions run in parallel, so index i stands for one hotkey. A combination
    // added twice fires twice, and an unknown one does nothing.
    for (std::size_t i = 0; i < registered.size(); ++i)
        if (registered[i] == combination)
            actions[i]();
}

void RecordingHotkeys::add_hotkey(const KeyCombination& combination, std::function<void()> action) {
    if (combination.text() == record_->taken)
        throw HotkeyError(combination.text() + " is already taken by another program");
    record_->registered.push_back(combination.text());
    record_->actions.push_back(std::move(action));
}

void RecordingHotkeys::remove_all_hotkeys() {
    ++record_->removals;
    record_->registered.clear();
    record_->actions.clear();
}

WindowFixture::WindowFixture() {
    test_application();
    log_file = log_into(temp.path());
    tools.answer("which xdotool", "/usr/bin/xdotool\n");
    tools.answer("xdotool search --onlyvisible --class ", "101\n");
    // The search gives window 101, this turns it into pid 4242, and the process table below names
    // that Code, so the numbers have to agree.
    tools.answer("xdotool getwindowpid 101", "4242\n");
    tools.answer("wmctrl -x -l", "0x01 0 xterm.XTerm host title\n");
    processes.processes = {{4242, "Code"}};

    std::filesystem::create_directories(temp / "shipped");
    std::filesystem::copy(source_icons_folder(), temp / "shipped" / "icons");
    parts.resource_folder = temp / "shipped";
    // The record is shared, so the test can still read and fire it after window() has moved parts
    // away.
    parts.hotkeys = std::make_unique<RecordingHotkeys>(hotkeys);
    parts.open_url = [this](const QUrl& url) { events.push_back("open " + url.toString().toStdString()); };
    parts.end_event_loop = [this] { events.push_back("event loop ended"); };
    parts.analytics.track_dictation_button_clicked = [this](const std::string& state) {
        events.push_back("dictation_button_clicked " + state);
    };
    parts.analytics.track_dictation_hotkey_pressed = [this] { events.push_back("dictation_hotkey_pressed"); };
    parts.analytics.track_writing_mode_toggled = [this](const std::string& state) {
        events.push_back("writing_mode_toggled " + state);
    };
    parts.analytics.track_open_ai_notes_clicked = [this] { events.push_back("open_ai_notes_clicked"); };
}

WindowFixture::~WindowFixture() {
    // The window was given references to the root and the engine, so it goes before them; the
    // engine goes while the database and doubles it points to still exist.
    gui_.reset();
    root_.reset();
    engine_.reset();
}

Database& WindowFixture::database() {
    if (!database_)
        database_ = std::make_unique<Database>((temp / "ozmi.db").string());
    return *database_;
}

SpeechRecognizer& WindowFixture::engine() {
    if (!engine_) {
        SpeechRecognizer::Parts engine_parts;
        engine_parts.speech_service = &service;
        engine_parts.database = &database();
        engine_parts.input = &input;
        engine_parts.clipboard = &clipboard;
        engine_parts.app_tracker = std::make_unique<AppTracker>(
            OsFamily::Linux, AppTracker::Parts{&processes, &tools, make_tool_window_source(tools), nullptr});
        engine_parts.speech_config.subscription_key = "k3y0fTh1sT3stThatMustN3v3rB3Sh0wn";
        // Wired as start-up wires it: messages wait in the callback's queue until the window exists.
        engine_ = std::make_unique<SpeechRecognizer>([this](const std::string& message) { log_callback(message); },
                                                     std::move(engine_parts));
    }
    return *engine_;
}

ParlixGUI& WindowFixture::window() {
    if (!gui_) {
        engine();
        root_ = std::make_unique<RootWindow>();
        if (make_ai_processor)
            parts.ai_processor = ozmi::make_ai_processor([this] {
                // Unqualified, the name is the function the test set in this fixture; with ozmi::
                // it is the program's own.
                return make_ai_processor(database(), [this](const std::string& message) { ai_log(message); });
            });
        else
            parts.ai_processor = ozmi::make_ai_processor(database(), ai_log);
        parts.ai_log = &ai_log;
        gui_ = std::make_unique<ParlixGUI>(*root_, *engine_, std::move(parts));
        log_callback.attach([gui = gui_.get()](const std::string& message) { gui->log_message(message); });
        root_->set_close_hook([gui = gui_.get()] { gui->quit_app(); });
        settle();
    }
    return *gui_;
}

std::string WindowFixture::log_text() const {
    return gui_->log_area->toPlainText().toStdString();
}

bool WindowFixture::wait_for_log(const std::string& text, int timeout_ms) const {
    return QTest::qWaitFor([&] { return log_text().find(text) != std::string::npos; }, timeout_ms);
}

void WindowFixture::settle(int ms) {
    QTest::qWait(ms);
}

void WindowFixture::dictate(const std::string& text) {
    // The order matters: the service delivers the text, the engine works through its events, then
    // the window gets 20 ms to show the result.
    service.recognize(text);
    service.flush();
    engine_->wait_for_pending_events();
    settle(20);
}

} // namespace ozmi::test
