// Starts the real program. Its copy outside the build tree makes it a packaged run, which logs beside itself,
// so every test has its own log file and database.

#include "platform/loopback_guard.h"
#include "base/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sqlite3.h>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Must be the port the program itself binds at start-up, since tests hold it to pass for a running
// copy. Loopback ports are shared by the whole machine, so these tests cannot overlap with each
// other or with a real Ozmi: one would be taken for the other's running copy.
constexpr std::uint16_t GUARD_PORT = 44444;

// Lays out one temporary folder per test: app holds the copied program and its log, work is the
// current folder where the database appears, home and cfg stand in for the user's own folders.
// Tests that need another layout build on options() and change single entries.
class Startup : public ::testing::Test {
protected:
    // The folders come first because copy_file does not create the target's parent. The second
    // loop opens only the folders the program writes to, and cfg keeps the mode it was created
    // with.
    void SetUp() override {
        for (const char* folder : {"app", "work", "home", "cfg"})
            fs::create_directories(temp_ / folder);
        fs::copy_file(OZMI_EXECUTABLE, executable());
        // An unprivileged child must be able to write where the program writes.
        for (const char* folder : {"app", "work", "home"})
            fs::permissions(temp_ / folder, fs::perms::all);
    }

    // The log's place follows from this path: a packaged run logs beside its executable as long as
    // that folder is writable. Tests that take the write permission away must look below home
    // instead.
    fs::path executable() const { return temp_ / "app" / "ozmi"; }
    fs::path log_file() const { return temp_ / "app" / "app_log.txt"; }
    // Relative to the working directory, not to the executable, so a run started in another folder
    // has another database but the same log.
    fs::path database() const { return temp_ / "work" / "ozmi.db"; }

    // Shields the child from the desktop the tests run on. HOME and XDG_CONFIG_HOME lead into the
    // temporary folder, so neither the user's settings nor the user's log is touched, and the
    // variables given as std::nullopt are the ones the child has to do without.
    test::ProcessOptions options(const fs::path& working_directory) const {
        test::ProcessOptions result;
        result.working_directory = working_directory;
        result.environment = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", (temp_ / "home").string()},
            {"XDG_CONFIG_HOME", (temp_ / "cfg").string()},
            {"OZMI_SPEECH_KEY", "startup-test-key"},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", std::nullopt},
        };
        // The run_process calls pass no limit of their own and depend on this one. It is longer
        // than the 15 s that a start-up is given elsewhere.
        result.timeout = 20s;
        return result;
    }

    test::ProcessOptions options() const { return options(temp_ / "work"); }

    // The database appears after the guard is taken, so once it exists the copy holds the port.
    std::unique_ptr<test::ChildProcess> start_running_copy() const {
        auto child = std::make_unique<test::ChildProcess>(executable(), options());
        // An existing database satisfies this wait at once, so a test that starts a second copy in
        // the same folder has to remove the file first. EXPECT is used because ASSERT cannot
        // return from a function that has a result.
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(database()); }, 15s)) << "the program never started";
        return child;
    }

    // Counts lines that contain the text anywhere, so a short text also counts the longer lines it
    // is part of. The log is appended to by each run in the test, and counts add up over the runs.
    int count_in_log(const std::string& text) const { return test::count_lines_with(log_file(), text); }

    test::TempDir temp_;
};

TEST_F(Startup, SecondCopyReportsTheFirstAndTouchesNothing) {
    auto first = start_running_copy();
    ASSERT_EQ(count_in_log("Application started"), 1);

    // A folder of its own for the second copy: in the shared one, a database made by the second
    // could not be told from the one the first already has.
    const fs::path other_work = temp_ / "other-work";
    fs::create_directories(other_work);
    const auto second = test::run_process(executable(), options(other_work));

    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "Application is already running.\n");
    EXPECT_FALSE(fs::exists(other_work / "ozmi.db"));
    // Both copies are the same executable and share one log. The second writes its banner before
    // it finds the port taken, which makes two.
    EXPECT_EQ(count_in_log("Application started"), 2);
    EXPECT_EQ(count_in_log(" - INFO - Application is already running. Exiting."), 1);
    // The shorter text matches two lines: the log entry ending in "Exiting." and the captured
    // console line. The check above matches the first of them only, so together they prove one of
    // each.
    EXPECT_EQ(count_in_log(" - INFO - Application is already running."), 2) << "the printed line is captured too";

    // The first copy is unaffected and quits cleanly when asked to end.
    first->send_signal(SIGTERM);
    // Waiting also proves that the first copy was still alive to take the signal after the second
    // had come and gone.
    const auto first_result = first->wait(10s);
    EXPECT_EQ(first_result.exit_code, 0) << first_result.err;
}

// The test process itself holds the port, so no other Ozmi exists. The program decides by the port
// alone, and decides before it opens the database. The holder has to stay in scope until the run
// has ended, as its end frees the port.
TEST_F(Startup, AnyProgramHoldingThePortCountsAsARunningCopy) {
    auto holder = LoopbackGuard::bind(GUARD_PORT);
    ASSERT_TRUE(holder.has_value()) << "port " << GUARD_PORT << " is busy on this machine";

    const auto result = test::run_process(executable(), options());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Application is already running.\n");
    EXPECT_FALSE(fs::exists(database()));
}

TEST_F(Startup, CopyKilledOutrightLeavesThePortFreeForTheNext) {
    auto first = start_running_copy();
    // SIGKILL cannot be caught, so no clean-up code of the program runs. The port comes free only
    // because the kernel closes the sockets of a dead process, which is why the guard may not rest
    // on a file left on disk.
    first->send_signal(SIGKILL);
    // Without this wait the next copy could start while the killed one still holds the port.
    first->wait(10s);

    // The killed copy leaves its database behind. If it stayed, start_running_copy would return
    // before the next copy had taken the port or was ready for a signal.
    fs::remove(database());
    auto next = start_running_copy();
    next->send_signal(SIGTERM);
    const auto result = next->wait(10s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_in_log("Application is already running"), 0);
}

// The session ending, the terminal closing and Ctrl+C in it each quit as the Quit command does.
TEST_F(Startup, EveryRequestToEndQuitsCleanly) {
    // The name goes with each number only to label a failure through SCOPED_TRACE.
    const std::pair<const char*, int> requests[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        // Nothing is there in the first round, which fs::remove reports without an error. In later
        // rounds the previous run's database would end the start-up wait too early.
        fs::remove(database());
        auto child = start_running_copy();
        child->send_signal(request);
        const auto result = child->wait(10s);
        // The default action of all three signals is to end the process, and that would show here
        // as a signal number. Zero means that the program handled the request and returned by
        // itself.
        EXPECT_EQ(result.signal, 0) << "ended by the signal itself";
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    // Checked once after the loop, since the three runs append to the same log.
    EXPECT_EQ(count_in_log(" - ERROR - "), 0) << test::read_file(log_file());
}

// A console piped into a program that has ended: what Ozmi prints fails to arrive, and Ozmi carries on.
TEST_F(Startup, StandardOutputWithoutAReaderIsNoReasonToDie) {
    // Holding the port makes the program print its one line and leave, which is the shortest run
    // that writes to standard output.
    auto holder = LoopbackGuard::bind(GUARD_PORT);
    ASSERT_TRUE(holder.has_value()) << "port " << GUARD_PORT << " is busy on this machine";
    auto run = options();
    run.broken_standard_output = true;

    const auto result = test::run_process(executable(), run);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. A signal
    // of 0 shows that the program did not let that happen.
    EXPECT_EQ(result.signal, 0) << "ended by a signal";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_in_log(" - INFO - Application is already running. Exiting."), 1);
}

// The warning is in the file log at once, and in the live log, where the user looks, once the window exists.
TEST_F(Startup, SettingsWarningReachesTheLiveLog) {
    const fs::path settings = temp_ / "cfg" / "ozmi" / "settings.ini";
    fs::create_directories(settings.parent_path());
    test::write_file(settings, "audio_input = \n");
    // Set explicitly because the mode of a new file depends on the umask. The read bits for group
    // and others in 0644 are what the warning is about.
    fs::permissions(settings, static_cast<fs::perms>(0644));

    auto child = start_running_copy();
    child->send_signal(SIGTERM);
    ASSERT_EQ(child->wait(10s).exit_code, 0);

    // The two counts cannot mix: the direct entry has level WARNING, while the mirrored one has
    // level INFO and carries "Warning:" inside its message. Each must therefore be found once.
    EXPECT_EQ(count_in_log(" - WARNING - Settings file " + settings.string() + " can be read by other users"), 1)
        << test::read_file(log_file());
    // Every live-log message is mirrored into the file log.
    EXPECT_EQ(count_in_log(" - INFO - Warning: Settings file " + settings.string() + " can be read by other users"), 1)
        << test::read_file(log_file());
}

TEST_F(Startup, CleanRunLogsTheBannerAndCreatesTheDatabase) {
    auto child = start_running_copy();
    child->send_signal(SIGTERM);
    const auto result = child->wait(10s);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const std::string log = test::read_file(log_file());
    // options() takes out WAYLAND_DISPLAY and XDG_SESSION_TYPE, so a mention of Wayland here would
    // mean the program saw a session that is not there.
    EXPECT_EQ(log.find("Wayland"), std::string::npos) << log;
    EXPECT_NE(log.find("Log file location: " + log_file().string()), std::string::npos) << log;
    EXPECT_NE(log.find("Running as executable: " + executable().string()), std::string::npos) << log;
    EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
    EXPECT_EQ(log.find("startup-test-key"), std::string::npos) << "the key reached the log";

    sqlite3* db = nullptr;
    // Read-only, so the open fails if the program made no database instead of creating an empty
    // one that hides it.
    ASSERT_EQ(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('speech_log', 'tasks', 'actions', 'scheduled_ai_runs', 'kv_store')",
                       -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // Table names are unique in a database, so five matches mean that each of the five listed
    // tables exists. Further tables do not disturb the count.
    EXPECT_EQ(sqlite3_column_int(statement, 0), 5);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// The desktop's X server going away ends the program from its GUI thread, and the log says why.
TEST_F(Startup, LosingTheXServerEndsTheProgramWithALogLine) {
    const fs::path display_file = temp_ / "display";
    test::ProcessOptions server_options;
    // Xvfb picks a free display number itself and writes it to descriptor 3, which the shell
    // directs into the file. With exec the server takes over the shell's process, so the SIGKILL
    // sent below hits Xvfb and not a shell in front of it.
    server_options.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>'" +
                                     display_file.string() + "'"};
    test::ChildProcess server("/bin/sh", server_options);
    // The shell creates the file before Xvfb has written to it, so its existence alone is not
    // enough: an empty file means the server is not ready yet.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(display_file) && !test::read_file(display_file).empty(); }))
        << "no X server";
    test::ProcessOptions program = options();
    program.environment["QT_QPA_PLATFORM"] = "xcb";
    const std::string display_number = test::read_file(display_file);
    // The number comes with a line end that has to go: "7\n" becomes ":7".
    program.environment["DISPLAY"] = ":" + std::string(trim_ascii(display_number));
    test::ChildProcess child(executable(), program);
    // The main window is up once the schedule's line that closes start-up has been logged.
    ASSERT_TRUE(test::wait_until([&] { return count_in_log("AI processing") > 0; }, 15s)) << test::read_file(log_file());

    // The server gets no chance to say goodbye, so the program sees only a connection that breaks.
    // The wait makes sure the server is gone before the program's own deadline starts.
    server.send_signal(SIGKILL);
    server.wait();
    const auto result = child.wait(15s);
    EXPECT_FALSE(result.timed_out) << "the program outlived its display";
    EXPECT_EQ(result.signal, 0) << "ended by a signal, not by its own exit";
    // Three endings are kept apart: still running at the deadline, killed by a signal, and an exit
    // of its own. Only the last with a status other than 0 is right, as losing the display is no
    // ordinary quit.
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(count_in_log("X11 connection broke"), 1) << test::read_file(log_file());
}

// In a Wayland session without X11 the program still starts, and says once why typing and hotkeys fail.
TEST_F(Startup, AWaylandSessionWithoutX11IsToldOnceWhatThatMeansForTheWindowAndTheHotkeys) {
    auto run = options();
    // No compositor needs to run under this name. The Qt platform is still "offscreen" from
    // options(), so the variable only tells the program what kind of session it is in.
    run.environment["WAYLAND_DISPLAY"] = "wayland-0";
    run.environment["DISPLAY"] = std::nullopt;
    test::ChildProcess child(executable(), run);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(database()); }, 15s));
    // The database can exist before this message is logged, so the signal must wait for both.
    ASSERT_TRUE(test::wait_until([&] { return count_in_log("without X11 access") > 0; }, 15s));
    child.send_signal(SIGTERM);
    const auto result = child.wait(10s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_in_log(" - INFO - This is a Wayland session without X11 access: Ozmi's window is drawn by the "
                           "compositor"),
              1);
}

// A database that cannot be opened ends start-up with status 1 and leaves what was there untouched.
TEST_F(Startup, UnusableDatabaseEndsStartUpAndOverwritesNothing) {
    // prepare puts the obstacle into the working folder before the run, and check looks afterwards
    // whether it is still as it was.
    struct Case {
        const char* name;
        std::function<void(const fs::path& work)> prepare;
        std::function<void(const fs::path& work)> check;
    };
    const std::string garbage = "this is not a database, and it must stay as it is\n";
    const Case cases[] = {
        {"not a database file", [&](const fs::path& work) { test::write_file(work / "ozmi.db", garbage); },
         [&](const fs::path& work) { EXPECT_EQ(test::read_file(work / "ozmi.db"), garbage); }},
        {"a folder in its place", [](const fs::path& work) { fs::create_directories(work / "ozmi.db" / "inside"); },
         [](const fs::path& work) { EXPECT_TRUE(fs::exists(work / "ozmi.db" / "inside")); }},
        {"read-only working folder",
         [](const fs::path& work) {
             // These flags add up to 0555: the folder can be entered and listed, but no file can
             // be created in it.
             fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         [](const fs::path& work) { EXPECT_FALSE(fs::exists(work / "ozmi.db")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One folder per case, so that neither the planted file nor the read-only mode carries
        // over into the next.
        const fs::path work = temp_ / (std::string("work-") + c.name);
        fs::create_directories(work);
        // Opened to everyone before prepare runs, so that the case's own obstacle is the only
        // thing in the unprivileged program's way.
        fs::permissions(work, fs::perms::all);
        c.prepare(work);
        // All cases log to the same file. Starting without it lets the check below expect exactly
        // one error per case.
        fs::remove(log_file());

        auto run = options(work);
        run.unprivileged = true; // file permissions hold for the program even when the tests run as root
        const auto result = test::run_process(executable(), run);

        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(count_in_log(" - ERROR - Exception in main application:"), 1) << test::read_file(log_file());
        c.check(work);
    }
}

TEST_F(Startup, LogFolderThatCannotBeCreatedEndsStartUpBeforeAnythingElse) {
    // The program's folder is not writable, so it falls back to the home folder, which is a plain file here.
    fs::permissions(temp_ / "app", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // A folder cannot be created below a plain file, so the fallback place fails as well and the
    // program has nowhere to log.
    test::write_file(temp_ / "home-file", "");
    auto run = options();
    run.environment["HOME"] = (temp_ / "home-file").string();
    run.unprivileged = true;

    const auto result = test::run_process(executable(), run);
    EXPECT_EQ(result.exit_code, 1);
    // With no log file to write to, standard error is the only place left for the reason.
    EXPECT_NE(result.err.find("log file"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(database()));
    EXPECT_FALSE(fs::exists(log_file()));
}

// The counterpart of the test above: the same read-only program folder, but a usable home. The run
// must then be an ordinary one that starts, quits with 0 and logs below home.
TEST_F(Startup, UnwritableProgramFolderLogsInTheHomeFolder) {
    fs::permissions(temp_ / "app", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto run = options();
    run.unprivileged = true;
    test::ChildProcess child(executable(), run);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(database()); }, 15s));
    child.send_signal(SIGTERM);
    EXPECT_EQ(child.wait(10s).exit_code, 0);

    const fs::path fallback = temp_ / "home" / ".ozmi" / "app_log.txt";
    EXPECT_NE(test::read_file(fallback).find("Log file location: " + fallback.string()), std::string::npos);
    // Whether the folder is writable is found out with a probe file of this name, which must not
    // be left behind.
    EXPECT_FALSE(fs::exists(temp_ / "app" / ".ozmi_log_test"));
}

// Each answers on the console and exits at once: the guard port is held by the test, so a program that went on
// to take it would say "Application is already running."; no log, no database and no window appear.
TEST_F(Startup, OptionsAnswerWithoutTheGuardTheDatabaseOrTheLog) {
    // Each text in out has to occur somewhere in standard output, and an empty list demands that
    // nothing was printed. err is compared as the beginning of standard error, with an empty one
    // demanding silence there too.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> out;
        std::string err;
    };
    const std::string settings = (temp_ / "cfg" / "ozmi" / "settings.ini").string();
    const Case cases[] = {
        {"version", {"--version"}, 0, {"ozmi " OZMI_VERSION "\n"}, ""},
        {"help",
         {"--help"},
         0,
         {"Usage: ozmi [--help | --version | --toggle-listening | --toggle-window | --quit]", "--version",
          "--toggle-listening", "--toggle-window", "--quit", "settings  " + settings + "\n",
          "database  " + database().string() + "\n", "log       " + log_file().string() + "\n",
          (temp_ / "home" / ".ozmi" / "app_log.txt").string()},
         ""},
        {"short help", {"-h"}, 0, {"Usage: ozmi"}, ""},
        {"unknown option", {"--frobnicate"}, 2, {}, "ozmi: unknown option '--frobnicate' (ozmi --help lists the options)\n"},
        {"a value is not echoed", {"--speech_key=s3cr3t"}, 2, {}, "ozmi: unknown option '--speech_key' (ozmi --help lists the options)\n"},
        {"a bad option after a good one", {"--version", "-x"}, 2, {}, "ozmi: unknown option '-x'"},
        {"an argument is not echoed", {"s3cr3t"}, 2, {}, "ozmi: takes no arguments besides its options"},
        {"a command with more beside it", {"--quit", "--help"}, 2, {}, "ozmi: --quit takes no other options"},
    };
    // Taken once for all cases and kept until the loop is over. A program that tried for the port
    // in any of them would give itself away by its message.
    auto holder = LoopbackGuard::bind(GUARD_PORT);
    ASSERT_TRUE(holder.has_value()) << "port " << GUARD_PORT << " is busy on this machine";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = options();
        run.args = c.args;
        // Without a display a window could not even be tried.
        run.environment["QT_QPA_PLATFORM"] = std::nullopt;
        run.environment["DISPLAY"] = std::nullopt;
        run.environment["WAYLAND_DISPLAY"] = std::nullopt;
        const auto result = test::run_process(executable(), run);

        EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
        for (const std::string& part : c.out)
            EXPECT_NE(result.out.find(part), std::string::npos) << part << " not in:\n" << result.out;
        if (c.out.empty()) {
            EXPECT_EQ(result.out, "");
        }
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            // Cuts the output to the expected length, so a case may give just the start of a
            // message. Output shorter than expected is left whole by substr and fails the
            // comparison.
            EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
        }
        // Two of the cases pass this word on the command line. What a user typed by mistake may be
        // a key, so it must not be repeated on either stream.
        EXPECT_EQ((result.out + result.err).find("s3cr3t"), std::string::npos);
        EXPECT_EQ(result.out.find("already running"), std::string::npos);
        EXPECT_FALSE(fs::exists(database()));
        EXPECT_FALSE(fs::exists(log_file()));
        EXPECT_FALSE(fs::exists(temp_ / "home" / ".ozmi"));
    }
}

} // namespace
} // namespace ozmi
