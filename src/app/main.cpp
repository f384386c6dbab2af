// Ozmi's entry: brings the process up in a fixed order, runs the event loop and turns any error that escapes
// start-up into a logged exit with status 1.

#include "analytics/analytics.h"
#include "base/console.h"
#include "app/command_line.h"
#include "app/desktop_session.h"
#include "app/program_parts.h"
#include "app/session_backends.h"
#include "base/config.h"
#include "base/log_callback.h"
#include "base/logger.h"
#include "base/settings.h"
#include "dictation/speech_recognizer.h"
#include "net/endpoint.h"
#include "platform/failsafe.h"
#include "platform/loopback_guard.h"
#include "platform/termination_signal.h"
#include "platform/instance_control.h"
#include "speech/azure_speech_service.h"
#include "speech/speech_engine.h"
#include "store/database.h"
#include "store/restore_tokens.h"
#include "ui/missing_setting_box.h"
#include "ui/notes/notes_window.h"
#include "ui/ozmi_application.h"
#include "ui/parlix_gui.h"
#include "ui/root_window.h"
#include "ui/screen_size_watcher.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

// Qt writes its own reports straight to the C standard error, past the log's capture of the console streams. Sent
// through std::cerr instead, they reach the log too: among them the X server going away, for which Qt ends the
// program.
void forward_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::cerr << message.toStdString() << std::endl;
    if (type == QtFatalMsg)
        std::abort();
}

constexpr std::uint16_t SINGLE_INSTANCE_PORT = 44444;

// Held, idle, until the process ends; the operating system releases the port then, even after a crash.
std::optional<ozmi::LoopbackGuard> single_instance_socket;

ozmi::LoopbackGuard check_single_instance() {
    auto guard = ozmi::LoopbackGuard::bind(SINGLE_INSTANCE_PORT);
    if (!guard) {
        ozmi::print_line("Application is already running.");
        ozmi::get_logger().log("Application is already running. Exiting.", "INFO");
        std::exit(0);
    }
    return std::move(*guard);
}

// Says which setting is missing and where Ozmi reads it from: on standard error, and in a message box when
// there is a desktop to show one on.
void tell_user_missing_setting(const std::string& text) {
    std::cerr << text << std::endl;
    const QString platform = QGuiApplication::platformName();
    if (platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal"))
        ozmi::show_missing_setting_box(QString::fromStdString(text), ozmi::config().settings().file);
}

std::unique_ptr<ozmi::SpeechRecognizer> make_engine(ozmi::LogCallback& log_callback,
                                                    ozmi::SpeechRecognizer::Parts parts) {
    try {
        return std::make_unique<ozmi::SpeechRecognizer>(
            [&log_callback](const std::string& message) { log_callback(message); }, std::move(parts));
    } catch (const ozmi::MissingSettingError&) {
        // Before the error reaches the log, so that the log still ends with the error's entry.
        ozmi::Settings azure;
        azure.speech_engine = "azure";
        tell_user_missing_setting(ozmi::speech::choose_speech_engine(azure, ozmi::config().settings().file).message);
        throw;
    }
}

// What a command from the command line does: what its hotkey does.
void run_instance_command(ozmi::ParlixGUI& gui, ozmi::InstanceCommand command) {
    switch (command) {
    case ozmi::InstanceCommand::toggle_listening:
        gui.on_hotkey_toggle();
        break;
    case ozmi::InstanceCommand::toggle_window:
        gui.toggle_window();
        break;
    case ozmi::InstanceCommand::quit:
        gui.quit_app();
        break;
    }
}

// The main window's parts: its usage events, its AI processor, which the window owns and stops first and whose
// words while it is made wait in {ai_log} until the window shows them among its own start-up lines, its hotkeys,
// and the notes window over {database}.
ozmi::ParlixGUI::Parts window_parts(ozmi::Database& database, ozmi::Analytics& analytics, ozmi::LogCallback& ai_log) {
    ozmi::ParlixGUI::Parts parts;
    parts.analytics = ozmi::analytics_parts(analytics);
    parts.ai_processor = ozmi::make_ai_processor(database, ai_log);
    parts.ai_log = &ai_log;
    parts.hotkeys = ozmi::make_session_hotkeys();
    parts.show_details_window = [&database](ozmi::ParlixGUI& gui) { ozmi::show_details_window(gui, database); };
    return parts;
}

// Everything below is made here, in this order, and handed to what uses it; docs/architecture.md has the table.
int start_app_gui(int& argc, char** argv, ozmi::Database& database) {
    // Outlives everything that raises events; its destructor waits for the events still being sent, each bounded
    // by its own time-out.
    ozmi::Analytics analytics(ozmi::AnalyticsParts::from_settings(ozmi::config().settings(), database));
    // Sent at most once per installation.
    analytics.track_download_complete();

    ozmi::OzmiApplication app(argc, argv);
    // From here on events carry the screen size, whichever thread raises them; the event above gets it too.
    const ozmi::ScreenSizeWatcher screen_size(analytics.screen_size());

    ozmi::RootWindow root;

    ozmi::LogCallback log_callback;
    // Already in the file log; the callback's queue hands them to the live log first thing, where the user looks.
    for (const std::string& warning : ozmi::config().settings().warnings)
        log_callback("Warning: " + warning);

    // The service outlives the engine, whose destructor stops listening and joins the engine's threads; the
    // engine outlives the window, which is destroyed first.
    const ozmi::Settings settings = ozmi::config().settings();
    const ozmi::speech::EngineChoice choice = ozmi::speech::choose_speech_engine(settings, settings.file);
    if (!choice.engine) {
        tell_user_missing_setting(choice.message);
        throw ozmi::MissingSettingError(choice.setting, choice.error);
    }
    const std::unique_ptr<ozmi::speech::SpeechService> speech_service = ozmi::speech::make_speech_service(
        settings, *choice.engine, [&log_callback](const std::string& message) { log_callback(message); });
    log_callback("Speech engine: " + ozmi::speech::describe_engine(settings, *choice.engine));
    // The engine's outside world; the input, the watcher of the user's input and the clipboard outlive it.
    const std::unique_ptr<ozmi::InputSynthesizer> input =
        ozmi::make_session_input(ozmi::database_restore_tokens(database));
    const std::unique_ptr<ozmi::UserInputWatcher> user_input = ozmi::make_session_user_input();
    const std::unique_ptr<ozmi::Clipboard> clipboard = ozmi::make_session_clipboard(ozmi::system_tool_runner());
    ozmi::SpeechRecognizer::Parts engine_parts;
    engine_parts.speech_service = speech_service.get();
    engine_parts.database = &database;
    engine_parts.input = input.get();
    engine_parts.user_input = user_input.get();
    engine_parts.clipboard = clipboard.get();
    engine_parts.app_tracker = ozmi::make_session_app_tracker();
    engine_parts.speech_config = ozmi::speech::speech_config_from(settings);
    engine_parts.speech_key_required = *choice.engine == ozmi::speech::SpeechEngine::Azure;
    engine_parts.track_first_dictation_complete = [&analytics](long long word_count) {
        analytics.track_first_dictation_complete(static_cast<int>(word_count));
    };
    const std::unique_ptr<ozmi::SpeechRecognizer> engine = make_engine(log_callback, std::move(engine_parts));

    // Outlives the window, which owns the processor that reports through it.
    ozmi::LogCallback ai_log;
    ozmi::ParlixGUI gui(root, *engine, window_parts(database, analytics, ai_log));

    log_callback.attach([&gui](const std::string& message) { gui.log_message(message); });

    // Queued, so that the sender has its answer before the command runs, even one that quits.
    std::string control_error;
    const auto control = ozmi::InstanceControl::open(
        [&gui](ozmi::InstanceCommand command) {
            QMetaObject::invokeMethod(&gui, [&gui, command] { run_instance_command(gui, command); },
                                      Qt::QueuedConnection);
        },
        control_error);
    if (!control)
        log_callback("The commands ozmi --toggle-listening, --toggle-window and --quit cannot reach this Ozmi: " +
                     control_error + ".");

    // Replaces the window's own close handling: closing from the window system quits.
    root.set_close_hook([&gui] { gui.quit_app(); });
    const ozmi::TerminationSignal termination([&gui] { gui.quit_app(); });

    const int status = app.exec();
    // Messages the engine sends while it winds down must not reach a window that is being destroyed: from here
    // they wait in the queue, and the ones already on their way to the window have arrived.
    log_callback.attach({});
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Answered before anything is set up: none of them may take the guard, open the database or write the log.
    // Qt's bus thread of a command's short-lived connection now and then warns about a type it has not set up yet,
    // even as the answer comes through (measured with Qt 6.4, up to the process's end): the command line shows only
    // its own answer.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (const auto status = ozmi::answer_command_line(std::vector<std::string>(argv + 1, argv + argc),
                                                      ozmi::FilePlaces::current("app_log.txt"), ozmi::console_output(),
                                                      std::cerr))
        return *status;
    qInstallMessageHandler(nullptr);

    // Before any thread exists, so that every thread inherits the mask and the disposition.
    ozmi::TerminationSignal::defer_requests();
    ozmi::ignore_broken_pipes();

    try {
        ozmi::initialize_logging("app_log.txt");
    } catch (const std::exception& error) {
        // Nothing else is set up yet: the report can only go to standard error.
        std::cerr << "Ozmi cannot start: the log file cannot be opened: " << error.what() << std::endl;
        return 1;
    }

    qInstallMessageHandler(forward_qt_message);
    ozmi::enable_input_failsafe();

    try {
        single_instance_socket = check_single_instance();

        // The one store of the process, for every layer; opened first, so that a file that is no database stops
        // start-up before anything else is made.
        ozmi::Database database(ozmi::FilePlaces::database_path());

        ozmi::Settings settings = ozmi::load_settings();
        ozmi::net::refuse_plain_endpoints(settings);
        ozmi::config().set_settings(std::move(settings));

        if (const auto platform = ozmi::qt_platform_for_session(ozmi::process_environment()))
            qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
        if (const std::string notice = ozmi::x11_reach_notice(ozmi::process_environment()); !notice.empty())
            ozmi::print_line(notice);

        return start_app_gui(argc, argv, database);
    } catch (...) {
        ozmi::get_logger().log_exception(std::current_exception(), "main application");
        return 1;
    }
}
