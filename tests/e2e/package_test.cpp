// The installed program: `cmake --install` into a private prefix, run from there as a packaged program, and the
// Debian package that cpack makes of the same installation.

#include "e2e_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ozmi::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Relative to the installation prefix.
const std::vector<std::string> INSTALLED_FILES = {
    "bin/ozmi",
    "share/ozmi/ozmi_prompt.txt",
    "share/ozmi/icons/logo.png",
    "share/ozmi/icons/calender.png",
    "share/ozmi/icons/fb.png",
    "share/ozmi/icons/insta.jpeg",
    "share/ozmi/icons/linkedin.png",
    "share/ozmi/local_speech/ozmi_speech_server.py",
    "share/ozmi/local_speech/whisper_onnx.py",
    "share/ozmi/local_speech/model_fetch.py",
    "share/ozmi/local_speech/piper_voice.py",
    "share/ozmi/local_speech/requirements.txt",
    "share/ozmi/local_speech/setup_env.sh",
    "share/applications/ozmi.desktop",
    "share/icons/hicolor/128x128/apps/ozmi.png",
};

// Callers judge exit_code themselves and print the captured output on failure. The default of two
// minutes leaves room for cmake and cpack, which handle the whole installation.
test::ProcessResult run_tool(const std::string& program, std::vector<std::string> args,
                             std::chrono::milliseconds timeout = 120s) {
    test::ProcessOptions options;
    options.args = std::move(args);
    options.timeout = timeout;
    return test::run_process(program, options);
}

// An unprocessed utterance of yesterday afternoon and its run's ledger row: the start-up pass sends it, so the
// request shows which prompt the installed program found.
void seed_one_utterance(const fs::path& database) {
    // OPEN_CREATE, because the program has not run yet and the file is not there. The tables are
    // created without IF NOT EXISTS, so a second call on the same database throws.
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"sql(
        CREATE TABLE speech_log (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_text TEXT NOT NULL,
            application_name TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, ai_processed INTEGER DEFAULT 0);
        CREATE TABLE scheduled_ai_runs (id INTEGER PRIMARY KEY AUTOINCREMENT,
            scheduled_time DATETIME NOT NULL UNIQUE, processed INTEGER DEFAULT 0, processed_at DATETIME,
            logs_processed INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    )sql");
    // ai_processed is left to its default of 0, which is what makes the row unprocessed.
    SQLite::Statement insert(db, "INSERT INTO speech_log (speech_text, application_name, timestamp) VALUES "
                                 "('Call the plumber tomorrow morning.', 'XTerm', ?)");
    insert.bind(1, local_date(-1) + " 10:15:00");
    insert.exec();
    // The utterance's 10:15 lies before this run's 12:00 on the same day, and processed stays 0,
    // so the run is still open when the program starts.
    SQLite::Statement ledger(db, "INSERT INTO scheduled_ai_runs (scheduled_time) VALUES (?)");
    ledger.bind(1, local_date(-1) + " 12:00:00");
    ledger.exec();
}

// Each test gets a fixture object of its own, and with it a fresh temporary folder for its prefix,
// packages and unpacked files.
class Package : public ::testing::Test {
protected:
    // CMake writes CPackConfig.cmake only when the project includes CPack, so the file stands for
    // the packaging rules. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override {
        if (!fs::exists(fs::path(OZMI_BINARY_DIR) / "CPackConfig.cmake"))
            FAIL() << "the build has no packaging rules: the top-level CMakeLists.txt must include "
                      "cmake/OzmiPackaging.cmake";
    }
    test::TempDir temp;
};

// Follows the prompt from the source tree to the installed copy and on into the chat request, so a
// program that found another prompt, or none, fails at the last comparison.
TEST_F(Package, InstallsIntoAPrefixAndTheInstalledProgramFindsItsIconsAndPrompt) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
    const fs::path prefix = temp / "usr";
    // `cmake --install` copies what is already built and builds nothing, so the test sees the
    // program as of the last build. --prefix replaces the configured prefix.
    const auto installed = run_tool(OZMI_CMAKE_COMMAND, {"--install", OZMI_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    // EXPECT rather than ASSERT, so one run names every missing file.
    for (const std::string& file : INSTALLED_FILES)
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_EQ(test::read_file(prefix / "share/ozmi/ozmi_prompt.txt"),
              test::read_file(fs::path(OZMI_SOURCE_DIR) / "resources/ozmi_prompt.txt"));
    const std::string desktop = test::read_file(prefix / "share/applications/ozmi.desktop");
    // The line breaks on both sides pin the whole line: "TryExec=ozmi" or "Exec=ozmi %U" would not
    // match. The bare names leave the program to PATH and the icon to the icon theme.
    EXPECT_THAT(desktop, HasSubstr("\nExec=ozmi\n"));
    EXPECT_THAT(desktop, HasSubstr("\nIcon=ozmi\n"));

    // A packaged run from a folder it may write to: the log lies beside the executable.
    CloudFakes fakes;
    // Set before the start, because the start-up pass sends the seeded utterance and the fake
    // answers 404 until it has a responder.
    fakes.chat.respond_with([](const test::FakeHttpServer::Request&) {
        return chat_reply(R"([{"topic_title": "Plumber", "action_items": [{"task": "Call the plumber"}]}])");
    });
    // The second argument makes this run the installed executable. The database must be seeded
    // between this line and start(), or the start-up pass would find nothing to send.
    OzmiProgram program(temp.path(), prefix / "bin" / "ozmi");
    seed_one_utterance(program.database);
    ASSERT_TRUE(program.start(merged(program.base_environment(), fakes.environment()))) << program.log();
    // Waiting for the end of the pass comes before reading the log and the requests, which would
    // otherwise be incomplete.
    ASSERT_TRUE(program.wait_for_log("Completed processing ", 30s)) << program.log_of_this_run();
    EXPECT_EQ(program.log_file, prefix / "bin" / "app_log.txt");
    const std::string log = program.log_of_this_run();
    EXPECT_THAT(log, HasSubstr("Log file location: " + (prefix / "bin" / "app_log.txt").string() + "\n"));
    EXPECT_THAT(log, HasSubstr("Running as executable: " + (prefix / "bin" / "ozmi").string() + "\n"));
    EXPECT_FALSE(fs::exists(prefix / "bin" / ".ozmi_log_test"));
    // Every picture loaded, and the request carries the installed prompt.
    EXPECT_THAT(log, Not(HasSubstr("icon: ")));
    EXPECT_THAT(log, Not(HasSubstr("Error reading prompt file")));
    const auto requests = fakes.chat_requests();
    // One utterance and one ledger row make one request. ASSERT, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("messages").at(0).at("content"),
              test::read_file(prefix / "share/ozmi/ozmi_prompt.txt"));
    // Taken before SIGTERM, while the window still exists.
    screenshot(program.visible_main_window(), "e2e_installed_main_window");

    // Exit code 0 shows an orderly shutdown: a process that SIGTERM kills by default has no exit
    // status of its own. The keys are looked for afterwards, so that the lines logged while
    // quitting are covered too.
    program.child().send_signal(SIGTERM);
    EXPECT_EQ(program.wait(20s).exit_code, 0);
    for (const std::string& key : service_keys())
        EXPECT_EQ(program.log().find(key), std::string::npos) << key;
}

// Needs no display: the packaged program is only asked for its version.
TEST_F(Package, CpackMakesADebianPackageOfTheInstallation) {
    const fs::path out = temp / "packages";
    // -B puts the package into the test's own folder instead of the working directory, so a
    // package from an earlier run cannot be mistaken for this one.
    const auto made = run_tool(OZMI_CPACK_COMMAND, {"-G", "DEB", "--config",
                                                    (fs::path(OZMI_BINARY_DIR) / "CPackConfig.cmake").string(),
                                                    "-B", out.string()});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    fs::path deb;
    // The package's file name is not assumed. The iterator does not descend, so cpack's working
    // folders below are not searched; with no match, deb stays empty and the test stops before
    // dpkg-deb gets an empty path.
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_FALSE(deb.empty()) << made.out;

    const auto listing = run_tool("/usr/bin/dpkg-deb", {"-c", deb.string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    // The listing ends each regular file's line with its path. The leading blank and the line
    // break pin it whole: "bin/ozmi" becomes " ./usr/bin/ozmi\n", which "./usr/bin/ozmi.bak" does
    // not satisfy.
    for (const std::string& file : INSTALLED_FILES)
        EXPECT_THAT(listing.out, HasSubstr(" ./usr/" + file + "\n")) << listing.out;

    const auto fields = run_tool("/usr/bin/dpkg-deb", {"-f", deb.string(), "Package", "Version", "Depends"});
    EXPECT_THAT(fields.out, HasSubstr("Package: ozmi\n"));
    // OZMI_VERSION must be a string literal to be joined here. The line break refuses a longer
    // version, such as one with "-1" appended.
    EXPECT_THAT(fields.out, HasSubstr("Version: " OZMI_VERSION "\n"));
    // Plain substrings, so order and version limits in Depends do not matter, and a longer name
    // such as libqt6widgets6t64 also satisfies "libqt6widgets6".
    for (const char* dependency :
         {"xdotool", "wmctrl", "xclip", "wl-clipboard", "qt6-qpa-plugins", "libqt6widgets6", "ca-certificates",
          "python3-venv"})
        EXPECT_THAT(fields.out, HasSubstr(dependency));

    // The packaged program calls itself by the package's version.
    const fs::path unpacked = temp / "unpacked";
    // -x only unpacks the files: no root rights are needed, no maintainer scripts run and the
    // system's package database is untouched.
    ASSERT_EQ(run_tool("/usr/bin/dpkg-deb", {"-x", deb.string(), unpacked.string()}).exit_code, 0);
    const auto version = run_tool((unpacked / "usr/bin/ozmi").string(), {"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "ozmi " OZMI_VERSION "\n");
}

} // namespace
} // namespace ozmi::e2e
