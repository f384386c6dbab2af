// The real main window on the scripted speech service, wired as start-up wires it, for the tests that need a
// process of their own (quitting with its exit status) and for the start-up and memory figures.
// Prints "shown after N ms" once the event loop shows the window, N counted from the process's start.

#include "app/command_line.h"
#include "app/program_parts.h"
#include "app/session_backends.h"
#include "canned_tools.h"
#include "dictation/speech_recognizer.h"
#include "recording_input_synthesizer.h"
#include "scripted_speech_service.h"
#include "base/log_callback.h"
#include "base/logger.h"
#include "ui/ozmi_application.h"
#include "ui/parlix_gui.h"
#include "ui/root_window.h"

#include <QTimer>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {

// Milliseconds since the kernel started this process.
long long ms_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long start_ticks = 0;
    // Field 22 of the file, the 20th after the command name.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            start_ticks = std::stoll(field);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long long now_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    return now_ms - start_ticks * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

int main(int argc, char** argv) {
    ozmi::LogPlacement placement = ozmi::LogPlacement::current();
    placement.development_run = true;
    placement.source_folder = std::filesystem::current_path();
    ozmi::initialize_logging("app_log.txt", placement);

    ozmi::OzmiApplication app(argc, argv);
    ozmi::RootWindow root;
    ozmi::LogCallback log_callback;

    ozmi::test::ScriptedSpeechService service;
    ozmi::test::RecordingInputSynthesizer input;
    ozmi::test::CannedClipboard clipboard;
    ozmi::test::CannedToolRunner tools;
    ozmi::test::CannedProcessTable processes;
    // Wired as start-up wires it, with doubles for the outside world but the desktop's own hotkeys.
    ozmi::Database database(ozmi::FilePlaces::database_path());
    ozmi::SpeechRecognizer::Parts parts;
    parts.speech_service = &service;
    parts.database = &database;
    parts.speech_config.subscription_key = "k3y0fTh1sT3stThatMustN3v3rB3Sh0wn";
    parts.input = &input;
    parts.clipboard = &clipboard;
    parts.app_tracker = std::make_unique<ozmi::AppTracker>(
        ozmi::OsFamily::Linux,
        ozmi::AppTracker::Parts{&processes, &tools, ozmi::make_tool_window_source(tools), nullptr});
    ozmi::SpeechRecognizer engine([&](const std::string& message) { log_callback(message); }, std::move(parts));

    ozmi::LogCallback ai_log;
    ozmi::ParlixGUI::Parts gui_parts;
    gui_parts.ai_processor = ozmi::make_ai_processor(database, ai_log);
    gui_parts.ai_log = &ai_log;
    gui_parts.hotkeys = ozmi::make_session_hotkeys();
    ozmi::ParlixGUI gui(root, engine, std::move(gui_parts));
    log_callback.attach([&gui](const std::string& message) { gui.log_message(message); });
    root.set_close_hook([&gui] { gui.quit_app(); });

    QTimer::singleShot(0, &root, [] { std::cout << "shown after " << ms_since_process_start() << " ms" << std::endl; });
    const int status = app.exec();
    std::cout << "event loop ended" << std::endl;
    return status;
}
