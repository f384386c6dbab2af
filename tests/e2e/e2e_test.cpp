// The real ozmi executable as a user runs it, on the private desktop of scripts/xsession: real keystrokes into
// a real xterm, global hotkeys, the tray, and the database file. Only the cloud services are fakes, on
// 127.0.0.1, reached through the endpoint settings.

#include "e2e_support.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyleHints>
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace ozmi::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Utterance = test::FakeSpeechServer::Utterance;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The GA4 parameters of the first event called {name} that the service received; null when none came.
nlohmann::json ga4_params_of(const CloudFakes& fakes, const std::string& name) {
    for (const auto& request : fakes.ga4.requests()) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("events"))
            for (const auto& event : body["events"])
                if (event.value("name", std::string()) == name)
                    return event.value("params", nlohmann::json());
    }
    return nullptr;
}

struct StoredUtterance {
    std::string text;
    std::string applications;
    bool processed = false;
};

std::vector<StoredUtterance> stored_utterances(const fs::path& database) {
    std::vector<StoredUtterance> rows;
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT speech_text, COALESCE(application_name, ''), ai_processed FROM speech_log "
                                "ORDER BY id");
    while (query.executeStep())
        rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt() != 0});
    return rows;
}

std::vector<std::string> texts_of(const std::vector<StoredUtterance>& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows)
        texts.push_back(row.text);
    return texts;
}

// A program, its fakes and a private folder, torn down with a check that holds for every run: no service key
// appears anywhere in the log file.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
        ASSERT_NE(std::getenv("OZMI_TEST_MIC_FIFO"), nullptr) << "runs inside scripts/xsession";
    }

    void TearDown() override {
        if (program)
            expect_no_service_key_in_log(*program);
    }

    void make(test::FakeSpeechServer::Script script = {}) {
        fakes = std::make_unique<CloudFakes>(std::move(script));
        program = std::make_unique<OzmiProgram>(temp.path());
    }

    Environment environment() const { return merged(program->base_environment(), fakes->environment()); }

    void start() { ASSERT_TRUE(program->start(environment())) << program->log(); }

    // Starts the program without a speech key and waits for its message box; nothing when none appeared.
    struct MissingKeyStart {
        std::unique_ptr<test::ChildProcess> child;
        std::string dialog;
    };
    MissingKeyStart start_without_key() {
        Environment env = environment();
        env["OZMI_SPEECH_KEY"] = std::nullopt;
        // Without the cloud engine named, the local engine would start instead, and with an API key the
        // transcription engine.
        env["OZMI_SPEECH_ENGINE"] = "azure";
        env["OZMI_API_KEY"] = std::nullopt;
        env["OPENAI_API_KEY"] = std::nullopt;
        test::ProcessOptions options;
        options.working_directory = program->work;
        options.environment = env;
        MissingKeyStart started;
        for (int attempt = 0; attempt < 20 && started.dialog.empty(); ++attempt) {
            if (!wait_for_guard_port())
                break;
            started.child = launch(program->executable, options);
            test::wait_until([&] {
                started.dialog = xdotool({"search", "--all", "--onlyvisible", "--pid",
                                          std::to_string(started.child->pid()), "--name", "^Ozmi$"});
                return !started.dialog.empty() ||
                       started.child->read_available_out().find("already running") != std::string::npos;
            });
            if (started.dialog.empty())
                started.child->wait();
        }
        return started;
    }

    void listen_by_hotkey() {
        const int ready = program->log_count("Ready to recognize speech");
        xdotool({"key", "ctrl+alt+s"});
        ASSERT_TRUE(program->wait_for_log("Ready to recognize speech", 20s, ready + 1)) << program->log_of_this_run();
    }

    test::TempDir temp;
    std::unique_ptr<CloudFakes> fakes;
    std::unique_ptr<OzmiProgram> program;
};

// The lines of the first usage block after the phrase's "Recognized:" line, if no other phrase came between.
std::string usage_block_after(const std::string& log, const std::string& phrase) {
    const auto recognized = log.find("- INFO - Recognized: " + phrase + "\n");
    if (recognized == std::string::npos)
        return "(no Recognized line)";
    const std::string heading = " - INFO - \n--- Usage Statistics ---\n";
    const auto block = log.find(heading, recognized);
    if (block == std::string::npos || log.find("Recognized: ", recognized + 30) < block)
        return "(no usage block before the next phrase)";
    const auto start = block + heading.size();
    const auto last = log.find("----------------------\n", start);
    return last == std::string::npos ? log.substr(start) : log.substr(start, last + 23 - start);
}

// The fake service sends the first half of each phrase's bytes as a hypothesis: the half must end on a character.
const std::string NON_ASCII = "Ünïcödé — Ωμέγα Привет 日本 😀!";

TEST_F(EndToEnd, PhrasesReachTheXtermTheStoreAndTheLogAndTheWakeWordPressesEnter) {
    test::FakeSpeechServer::Script script;
    script.utterances = {{0, 2, "Success", "Hello world."},
                         {3, 5, "Success", "Ozmi, press enter."},
                         {6, 8, "Success", NON_ASCII},
                         {9, 11, "Success", "Back again."}};
    make(script);
    Xterm xterm(temp.path());
    xterm.focus();
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    start();
    EXPECT_EQ(xdotool({"getactivewindow"}), xterm.window()) << "the main window must leave the focus to the xterm";

    listen_by_hotkey();
    microphone.say_blocks(0, 8);
    const std::string dictated = "Hello world.\n" + NON_ASCII;
    EXPECT_TRUE(test::wait_until([&] { return xterm.text() == dictated; }, 20s)) << xterm.text();
    ASSERT_TRUE(program->wait_for_log("API calls: 2")) << program->log_of_this_run();

    // Stored in the order spoken, with the xterm among the open applications; the command is not stored.
    const auto rows = stored_utterances(program->database);
    EXPECT_THAT(texts_of(rows), ElementsAre("Hello world.", NON_ASCII));
    for (const auto& row : rows)
        EXPECT_THAT(lower(row.applications), HasSubstr("xterm")) << row.applications;

    // The live log, mirrored into the file: each phrase, then the usage block that counts it (the analytics
    // senders' own lines may come in between).
    const std::string log = program->log_of_this_run();
    EXPECT_EQ(usage_block_after(log, "Hello world."), "Characters typed: 12\nWords typed: 2\nAPI calls: 1\n"
                                                      "Total time: 0:00:00\n----------------------\n")
        << log;
    EXPECT_THAT(usage_block_after(log, NON_ASCII), ::testing::StartsWith("Characters typed: 40\nWords typed: 8\n"
                                                                         "API calls: 2\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("- INFO - Command: Enter pressed\n"));
    EXPECT_THAT(log, Not(HasSubstr("Recognized: Ozmi")));

    // Ctrl+Alt+S stops listening: the service sees the audio end. Again, and a new connection hears the next
    // phrase, typed into the same xterm as the next sentence of the last one.
    xdotool({"key", "ctrl+alt+s"});
    EXPECT_TRUE(test::wait_until([&] { return fakes->audio_ends() == 1; })) << "listening did not stop";
    listen_by_hotkey();
    EXPECT_EQ(fakes->speech.connections(), 2);
    microphone.say_blocks(9, 11);
    EXPECT_TRUE(test::wait_until([&] { return xterm.text() == dictated + " Back again."; }, 20s)) << xterm.text();
    ASSERT_TRUE(program->wait_for_log("API calls: 3")) << program->log_of_this_run();
    screenshot(program->visible_main_window(), "e2e_main_window_after_dictation");

    // Ctrl+Alt+X quits with status 0. Listening stops first: the service has seen the audio end before the
    // scheduler's stop, the second step of quitting, reaches the log.
    xdotool({"key", "ctrl+alt+x"});
    std::optional<std::chrono::steady_clock::time_point> scheduler_stop_seen;
    EXPECT_TRUE(test::wait_until([&] {
        if (program->log_count("AI processing scheduler stopped") == 0)
            return false;
        scheduler_stop_seen = std::chrono::steady_clock::now();
        return true;
    }));
    const test::ProcessResult result = program->wait(20s);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    ASSERT_EQ(fakes->audio_ends(), 2);
    ASSERT_TRUE(scheduler_stop_seen);
    EXPECT_LT(*fakes->last_audio_end(), *scheduler_stop_seen);
    // Each start of listening makes a new recognizer with a connection id of its own; the fake takes any second
    // connection for a reconnection of the first, so that one remark is not a fault.
    std::vector<std::string> violations;
    for (const auto& violation : fakes->speech.violations())
        if (violation.find("X-ConnectionId changed on reconnecting") == std::string::npos)
            violations.push_back(violation);
    EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
    EXPECT_EQ(xterm.text(), dictated + " Back again.") << "the hotkeys must never reach the xterm";

    // The usage events went to the analytics services, the first dictation among them.
    const auto events = fakes->ga4_event_names();
    for (const char* name : {"download_complete", "writing_mode_toggled", "dictation_hotkey_pressed",
                             "first_dictation_complete"})
        EXPECT_THAT(events, ::testing::Contains(name));
    EXPECT_FALSE(fakes->mixpanel.requests().empty());
    // Both once-only events carry the desktop's size, though one is raised before the program's application
    // object exists and the other on the speech-event thread.
    const QScreen* const screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr) << "runs inside scripts/xsession";
    for (const char* name : {"download_complete", "first_dictation_complete"}) {
        const nlohmann::json params = ga4_params_of(*fakes, name);
        ASSERT_TRUE(params.is_object()) << name;
        EXPECT_EQ(params.value("screen_width", 0), screen->size().width()) << name << " " << params.dump();
        EXPECT_EQ(params.value("screen_height", 0), screen->size().height()) << name << " " << params.dump();
    }
}

// The tray icon's window is the program's small window embedded in the tray's panel.
std::string tray_icon_window(int pid) {
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
    for (std::string id; ids >> id;) {
        const Geometry g = window_geometry(id);
        if (g.width <= 64 && g.height <= 64)
            return id;
    }
    return {};
}

std::set<std::string> visible_windows(int pid) {
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
    std::set<std::string> windows;
    for (std::string id; ids >> id;)
        windows.insert(id);
    return windows;
}

// Opens the tray menu with a right click on the icon and picks the entry {index} (from 1) with the keyboard.
void pick_tray_entry(int pid, int index, const std::string& screenshot_name = "") {
    const std::string icon = tray_icon_window(pid);
    ASSERT_FALSE(icon.empty()) << "no tray icon";
    const Geometry g = window_geometry(icon);
    const auto before = visible_windows(pid);
    // Two presses on one spot within the double-click interval are a double click to the program, which opens no
    // menu: a pick that follows another soon waits out the interval from the last click, as a user's second
    // click would come. (The program runs in this session, with the suite's own platform settings.)
    static std::optional<std::chrono::steady_clock::time_point> last_click;
    if (last_click)
        std::this_thread::sleep_until(
            *last_click + std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval()) + 50ms);
    xdotool({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2), "click", "3"});
    last_click = std::chrono::steady_clock::now();
    std::string menu;
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& window : visible_windows(pid))
            if (!before.count(window))
                menu = window;
        return !menu.empty();
    })) << "no menu opened";
    // The menu maps before it is drawn: its picture is taken once it has settled.
    if (!screenshot_name.empty())
        wait_for_new_picture(menu, screenshot_name, {});
    for (int i = 0; i < index; ++i)
        xdotool({"key", "Down"});
    xdotool({"key", "Return"});
}

TEST_F(EndToEnd, HotkeysHideAndRestoreTheTrayMenuActsAndItsExitQuits) {
    make();
    Xterm xterm(temp.path());
    xterm.focus();
    start();
    const std::string main_window = program->visible_main_window();
    ASSERT_FALSE(main_window.empty());
    screenshot(main_window, "e2e_main_window");

    xdotool({"key", "ctrl+alt+m"});
    EXPECT_TRUE(test::wait_until([&] { return program->visible_main_window().empty(); })) << "not hidden";
    xdotool({"key", "ctrl+alt+m"});
    EXPECT_TRUE(test::wait_until([&] { return !program->visible_main_window().empty(); })) << "not restored";

    pick_tray_entry(program->pid(), 3, "e2e_tray_menu");
    EXPECT_TRUE(program->wait_for_log("- INFO - Log cleared\n")) << program->log_of_this_run();

    pick_tray_entry(program->pid(), 4);
    const test::ProcessResult result = program->wait(20s);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_THAT(program->log_of_this_run(), HasSubstr("AI processing scheduler stopped"));
    EXPECT_EQ(xterm.text(), "") << "neither hotkeys nor menu keys may reach the xterm";
}

TEST_F(EndToEnd, ASecondCopyExitsAtOnceWithoutTouchingTheDatabase) {
    make();
    start();
    const std::string log = program->log();
    const std::string bar(80, '=');
    const auto lines = test::read_lines(program->log_file);
    ASSERT_GE(lines.size(), 6u);
    const std::vector<std::string> banner = {bar,
                                             "Application started",
                                             "Log file location: " + program->log_file.string(),
                                             "Platform: Linux",
                                             "Running as executable: " + program->executable.string(),
                                             bar};
    for (std::size_t i = 0; i < banner.size(); ++i)
        EXPECT_THAT(lines[i], ContainsRegex("^[0-9-]{10} [0-9:]{8} - INFO - ")) << lines[i];
    for (std::size_t i = 0; i < banner.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(" - INFO - " + banner[i])) << lines[i];

    // The second copy starts from another folder, so that any database it made would show.
    const fs::path elsewhere = temp / "second";
    fs::create_directories(elsewhere);
    test::ProcessOptions options;
    options.working_directory = elsewhere;
    options.environment = environment();
    options.timeout = 20s;
    const test::ProcessResult second = test::run_process(program->executable, options);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_THAT(second.out, HasSubstr("Application is already running."));
    EXPECT_FALSE(fs::exists(elsewhere / "ozmi.db"));
    EXPECT_THAT(program->log_of_this_run(), HasSubstr("- INFO - Application is already running. Exiting.\n"));
    EXPECT_EQ(program->log_count("- INFO - Application started\n"), 2) << "each copy writes its banner";

    // The first copy is unaffected and still quits normally.
    EXPECT_FALSE(program->visible_main_window().empty());
    program->child().send_signal(SIGTERM);
    EXPECT_EQ(program->wait(20s).exit_code, 0);
}

TEST_F(EndToEnd, WithoutASpeechKeyStartUpEndsWithStatusOneAndNamesTheSetting) {
    make();
    // On a desktop the user is told in a message box too; the program ends once it is dismissed.
    auto [child, dialog] = start_without_key();
    ASSERT_FALSE(dialog.empty()) << "no message box";
    wait_for_new_picture(dialog, "e2e_missing_speech_key", {});
    // Return goes wherever the X server sends keys: into the box, once it holds the focus.
    ASSERT_TRUE(focus_window(dialog)) << "the message box never took the focus";
    xdotool({"key", "Return"});
    const test::ProcessResult result = child->wait(20s);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("speech_key"));
    EXPECT_THAT(result.err, HasSubstr((program->home / ".config" / "ozmi" / "settings.ini").string()));

    const auto lines = test::read_lines(program->log_file);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().ends_with(" - INFO - " + std::string(80, '='))) << lines.front();
    EXPECT_TRUE(lines[1].ends_with(" - INFO - Application started")) << lines[1];
    const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" - ERROR - Exception in main application:") != std::string::npos;
    });
    ASSERT_NE(error, lines.end()) << program->log();
    // The error's entry is the last: its report follows on lines without a time stamp of their own.
    for (auto it = error + 1; it != lines.end(); ++it)
        EXPECT_THAT(*it, Not(ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} - ")));
    EXPECT_THAT(program->log(), HasSubstr("speech key is not set"));
}

// A key the service refuses: the live log says in one line what is wrong and which settings to fix.
TEST_F(EndToEnd, ARefusedKeyIsNamedInTheLiveLogWithTheSettingsThatHoldKeyAndRegion) {
    test::FakeSpeechServer::Script script;
    script.handshake_statuses = std::vector<int>(6, 401);
    make(script);
    start();
    xdotool({"key", "ctrl+alt+s"});
    ASSERT_TRUE(program->wait_for_log("The speech service refused the key", 20s)) << program->log_of_this_run();
    // Right after the cancellation it explains.
    EXPECT_THAT(program->log_of_this_run(),
                ContainsRegex(" - INFO - Recognition canceled: ResultReason\\.Canceled\n[0-9-]+ [0-9:]+ - INFO - "
                              "The speech service refused the key: the speech key or its region is wrong\\. The key "
                              "is the setting speech_key \\(OZMI_SPEECH_KEY\\); the region is in the host name of "
                              "speech_endpoint \\(OZMI_SPEECH_ENDPOINT\\)\\.\n"));
}

// The session ending while the box waits for the user closes the box, and start-up ends as if it was dismissed.
TEST_F(EndToEnd, WithoutASpeechKeyARequestToEndClosesTheMessageBox) {
    make();
    auto [child, dialog] = start_without_key();
    ASSERT_FALSE(dialog.empty()) << "no message box";
    child->send_signal(SIGTERM);
    const test::ProcessResult result = child->wait(20s);
    EXPECT_FALSE(result.timed_out) << "the request was held back while the box was open";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_THAT(program->log(), HasSubstr(" - ERROR - Exception in main application:"));
}

TEST_F(EndToEnd, KilledWhilePhrasesStreamInTheDatabaseIsIntactAndHoldsEveryLoggedPhrase) {
    constexpr int PHRASES = 60;
    test::FakeSpeechServer::Script script;
    for (int i = 0; i < PHRASES; ++i)
        script.utterances.push_back({i, i, "Success", "Entry" + std::to_string(100 + i)});
    make(script);
    Xterm xterm(temp.path());
    xterm.focus();
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    start();
    listen_by_hotkey();
    microphone.say_blocks(0, PHRASES - 1);
    ASSERT_TRUE(program->wait_for_log("Recognized: ", 30s, 15)) << program->log_of_this_run();
    program->child().send_signal(SIGKILL);
    const test::ProcessResult result = program->wait(10s);
    EXPECT_EQ(result.signal, SIGKILL);

    // A kill in the middle of a write leaves a hot journal; opening for writing lets SQLite roll it back, as the
    // program's next start would, where a read-only connection would refuse the file.
    SQLite::Database db(program->database.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    const auto stored = texts_of(stored_utterances(program->database));
    const std::set<std::string> in_store(stored.begin(), stored.end());
    std::vector<std::string> logged;
    const std::regex recognized("- INFO - Recognized: (Entry[0-9]+)\n");
    const std::string log = program->log_of_this_run();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), recognized); it != std::sregex_iterator(); ++it)
        logged.push_back((*it)[1]);
    EXPECT_GE(logged.size(), 15u);
    EXPECT_LT(logged.size(), static_cast<std::size_t>(PHRASES)) << "the kill came too late to prove anything";
    for (const std::string& phrase : logged)
        EXPECT_TRUE(in_store.count(phrase)) << phrase << " was logged but is not in the store";
}

// Utterances of yesterday afternoon, never processed, and the ledger row the scheduler of that day's run made in
// advance for 15:00, before the program was closed.
struct SeededDay {
    std::string date;
    std::vector<std::string> texts;
};

SeededDay seed_yesterday(const fs::path& database) {
    SeededDay day{local_date(-1),
                  {"Send the budget sheet to Dana by Friday.", "Sarah should check the travel totals.",
                   "Book the venue for the team offsite in June."}};
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"sql(
        CREATE TABLE IF NOT EXISTS speech_log (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_text TEXT NOT NULL,
            application_name TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, ai_processed INTEGER DEFAULT 0);
        CREATE TABLE IF NOT EXISTS scheduled_ai_runs (id INTEGER PRIMARY KEY AUTOINCREMENT,
            scheduled_time DATETIME NOT NULL UNIQUE, processed INTEGER DEFAULT 0, processed_at DATETIME,
            logs_processed INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    )sql");
    const std::vector<std::string> times = {"13:05:10.250000", "13:40:00", "14:10:30.500000"};
    for (std::size_t i = 0; i < day.texts.size(); ++i) {
        SQLite::Statement insert(db, "INSERT INTO speech_log (speech_text, application_name, timestamp, ai_processed) "
                                     "VALUES (?, 'LibreOffice Calc, Firefox', ?, 0)");
        insert.bind(1, day.texts[i]);
        insert.bind(2, day.date + " " + times[i]);
        insert.exec();
    }
    SQLite::Statement ledger(db, "INSERT INTO scheduled_ai_runs (scheduled_time, processed) VALUES (?, 0)");
    ledger.bind(1, day.date + " 15:00:00");
    ledger.exec();
    return day;
}

const char* const NOTES_REPLY = R"([
  {"topic_title": "Quarterly budget", "summary": "Numbers for the third quarter",
   "primary_app_context": "LibreOffice Calc", "activity_type": "planning",
   "action_items": [
     {"task": "Send the budget sheet to Dana", "assignee_context": "Me", "priority": "High", "due_date": "Friday"},
     {"task": "Check the travel totals", "assignee_context": "Sarah", "priority": "low", "due_date": "none"}]},
  {"topic_title": "Team offsite", "summary": "Venue for June", "primary_app_context": "Firefox",
   "action_items": [{"task": "Book the venue", "assignee_context": "Me", "due_date": "June"}]}
])";

// Runs {command} with sh, for the clipboard tool's pipes.
test::ProcessResult shell(const std::string& command) {
    test::ProcessOptions options;
    options.args = {"-c", command};
    options.timeout = 15s;
    return test::run_process("/bin/sh", options);
}

// The command reads PRIMARY, where a selection lives on X11, so no Ctrl+C reaches the terminal and the
// clipboard, which may hold a password just pasted, is never read out or written.
TEST_F(EndToEnd, ReadingTheSelectionAloudLeavesTheTerminalRunningAndTheClipboardAlone) {
    const std::string secret = "clipboard-secret-Zr4Lq9Wm";
    const std::string banner = "words to read aloud";
    const struct {
        std::string name;
        bool select_in_xterm;
        std::string message;
    } cases[] = {
        {"selected in the xterm", true, "Command: Spoke selected text"},
        {"nothing selected", false, "Command: No selected text to speak"},
    };
    test::FakeSpeechServer::Script script;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        script.utterances.push_back({static_cast<int>(i) * 3, static_cast<int>(i) * 3 + 2, "Success",
                                     "Ozmi, read this."});
    make(script);
    Xterm xterm(temp.path(), "80x12+520+120", banner);
    xterm.focus();
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    start();
    listen_by_hotkey();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shell("printf %s '" + secret + "' | xclip -i -selection clipboard").exit_code, 0);
        if (c.select_in_xterm) {
            // A triple click selects the banner's line, and the xterm takes PRIMARY.
            xdotool({"mousemove", "--window", xterm.window(), "30", "8"});
            xdotool({"click", "--repeat", "3", "--delay", "80", "1"});
            ASSERT_TRUE(test::wait_until(
                [&] { return tool({"xclip", "-o", "-selection", "primary"}).find(banner) != std::string::npos; }))
                << tool({"xclip", "-o", "-selection", "primary"});
        } else {
            // An owner that serves one request and leaves: afterwards no application owns PRIMARY.
            ASSERT_EQ(shell("printf '' | xclip -i -selection primary -loops 1").exit_code, 0);
            ASSERT_TRUE(test::wait_until(
                [] { return shell("xclip -o -selection primary >/dev/null 2>&1").exit_code != 0; }));
        }
        xterm.focus();
        const auto requests_before = fakes->tts.requests().size();
        const int messages_before = program->log_count(c.message);
        microphone.say_blocks(static_cast<int>(i) * 3, static_cast<int>(i) * 3 + 2);
        ASSERT_TRUE(program->wait_for_log(c.message, 20s, messages_before + 1)) << program->log_of_this_run();

        const auto requests = fakes->tts.requests();
        if (c.select_in_xterm) {
            ASSERT_EQ(requests.size(), requests_before + 1);
            EXPECT_THAT(requests.back().body, HasSubstr(banner));
            EXPECT_THAT(requests.back().body, Not(HasSubstr(secret)));
        } else {
            EXPECT_EQ(requests.size(), requests_before) << "nothing may reach the speech service";
        }
        EXPECT_EQ(tool({"xclip", "-o", "-selection", "clipboard"}), secret);
        // `cat` is still there to receive what is typed: no interrupt reached it.
        const std::string typed = "alive" + std::to_string(i);
        xdotool({"type", typed});
        EXPECT_TRUE(test::wait_until([&] { return xterm.text().ends_with(typed); }, 10s)) << xterm.text();
    }
    EXPECT_THAT(program->log_of_this_run(), Not(HasSubstr(secret)));
}

TEST_F(EndToEnd, AtStartUpTheMissedRunSendsTheSeededUtterancesAndStoresTasksAndActions) {
    make();
    fakes->chat.respond_with([](const test::FakeHttpServer::Request&) { return chat_reply(NOTES_REPLY); });
    const SeededDay day = seed_yesterday(program->database);
    start();
    ASSERT_TRUE(program->wait_for_log("Completed processing ", 30s)) << program->log_of_this_run();

    const auto requests = fakes->chat_requests();
    ASSERT_EQ(requests.size(), 1u) << "one request for the one interval that holds utterances";
    const auto& request = requests.front();
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + API_KEY);
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body.at("model"), "gpt-4o");
    EXPECT_EQ(body.at("messages").at(0).at("content"),
              test::read_file(program->executable.parent_path() / "ozmi_prompt.txt"));
    const std::string user = body.at("messages").at(1).at("content");
    for (const std::string& text : day.texts)
        EXPECT_THAT(user, HasSubstr(text));
    EXPECT_THAT(user, HasSubstr("12:00 PM to 03:00 PM"));
    EXPECT_THAT(program->log_of_this_run(),
                HasSubstr("Processing missed run scheduled for " + day.date + " 15:00:00..."));

    SQLite::Database db(program->database.string(), SQLite::OPEN_READONLY);
    std::vector<std::string> tasks;
    SQLite::Statement task_query(db, "SELECT title, description, priority, category, COALESCE(due_date, ''), status "
                                     "FROM tasks ORDER BY id");
    while (task_query.executeStep()) {
        std::string row;
        for (int column = 0; column < 6; ++column)
            row += (column ? " | " : "") + task_query.getColumn(column).getString();
        tasks.push_back(row);
    }
    EXPECT_THAT(tasks, ElementsAre("Quarterly budget | Numbers for the third quarter | high | LibreOffice Calc | "
                                   "Friday | pending",
                                   "Team offsite | Venue for June | medium | Firefox | June | pending"));
    std::vector<std::string> actions;
    SQLite::Statement action_query(db, "SELECT title, COALESCE(due_date, ''), status FROM actions ORDER BY id");
    while (action_query.executeStep())
        actions.push_back(action_query.getColumn(0).getString() + " | " + action_query.getColumn(1).getString() +
                          " | " + action_query.getColumn(2).getString());
    EXPECT_THAT(actions, ElementsAre("Send the budget sheet to Dana | Friday | todo",
                                     "[Sarah] Check the travel totals |  | todo", "Book the venue | June | todo"));
    for (const auto& row : stored_utterances(program->database))
        EXPECT_TRUE(row.processed) << row.text;
    SQLite::Statement ledger(db, "SELECT processed, logs_processed FROM scheduled_ai_runs WHERE scheduled_time = ?");
    ledger.bind(1, day.date + " 15:00:00");
    ASSERT_TRUE(ledger.executeStep());
    EXPECT_EQ(ledger.getColumn(0).getInt(), 1);
    EXPECT_EQ(ledger.getColumn(1).getInt(), 3);

    // The notes window, opened from the main window's button, shows each tab in turn.
    const Geometry main = window_geometry(program->visible_main_window());
    xdotool({"mousemove", std::to_string(main.x + 200), std::to_string(main.y + 196), "click", "1"});
    std::string notes;
    ASSERT_TRUE(test::wait_until([&] {
        notes = visible_window(program->pid(), "Speech Records");
        return !notes.empty();
    })) << "the notes window did not open";
    // Viewable is not yet drawn: the tabs are clicked once the window shows a settled picture, so that the clicks
    // land on a laid-out tab bar.
    QImage opened;
    ASSERT_TRUE(wait_for_settled_picture(notes, {}, opened)) << "the notes window was never drawn";
    const Geometry window = window_geometry(notes);
    // The tab bar spans the window less its margins, in three equal parts, 78 px from the top.
    const int bar_left = window.x + 20;
    const int bar_width = window.width - 40;
    std::vector<QImage> pictures;
    for (const auto& [part, name] : {std::pair{1, "summary"}, std::pair{3, "task"}, std::pair{5, "dictation"}}) {
        xdotool({"mousemove", std::to_string(bar_left + bar_width * part / 6), std::to_string(window.y + 96),
                 "click", "1"});
        pictures.push_back(wait_for_new_picture(notes, std::string("e2e_notes_") + name, pictures));
    }
    EXPECT_FALSE(pictures[0] == pictures[1]) << "the TASK tab looks like the SUMMARY tab";
    EXPECT_FALSE(pictures[1] == pictures[2]) << "the DICTATION tab looks like the TASK tab";
    EXPECT_FALSE(pictures[0] == pictures[2]) << "the DICTATION tab looks like the SUMMARY tab";
    EXPECT_THAT(fakes->ga4_event_names(), ::testing::Contains("open_ai_notes_clicked"));

    program->child().send_signal(SIGTERM);
    EXPECT_EQ(program->wait(20s).exit_code, 0);
}

} // namespace
} // namespace ozmi::e2e
