/*
 * Checks the file logger by writing through it into temporary folders and reading the file back as
 * entries. Covered are the choice of folder, the banner and entry format, file modes, exception
 * reports, the capture of std::cout and std::cerr, and what happens when the sink fails. The sink
 * and the captured streams belong to the process, not to one logger, so constructing a logger
 * redirects the entries of those made before it. Most checks therefore drop the banner first and
 * then compare what one logger wrote.
 */
#include "base/logger.h"
#include "base/print_logger.h"
#include "support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The banner opens and closes with this line, which also lets tests recognise where a banner
// starts.
const std::string rule(80, '=');
// Rule, "Application started", log location, platform, kind of run, rule: six entries of one line
// each.
constexpr std::size_t banner_size = 6;

// A type of its own, so that a report has to name the type actually thrown and not the
// std::runtime_error it derives from.
struct SpeechStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The spelling that demangling gives for a type in an unnamed namespace, so the reports must
// contain demangled names.
const std::string speech_store_error_type = "ozmi::(anonymous namespace)::SpeechStoreError";

// Every test logs into its own folder through a development-run placement, so that nothing lands in the source
// tree and no test reads another's file, whatever order they run in.
LogPlacement development_placement(const fs::path& folder) {
    // A development run logs into source_folder, so "app_log.txt" ends up directly in the given
    // folder. The executable and home lie below it too, which keeps a wrong choice inside the
    // temporary folder.
    LogPlacement placement;
    placement.os = OsFamily::Linux;
    placement.development_run = true;
    placement.executable = folder / "bin" / "ozmi";
    placement.source_folder = folder;
    placement.home = (folder / "home").string();
    return placement;
}

struct Entry {
    std::string stamp;
    std::string level;
    std::string message;
};

// Captures stamp, level and message. The level may be empty but holds no space, so a message that
// itself contains " - " is still split at the right place.
const std::regex entry_line(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) - ([^ ]*) - (.*)$)");

// Lines that do not start an entry continue the one before, as multi-line messages do.
std::vector<Entry> read_entries(const fs::path& file) {
    std::vector<Entry> entries;
    for (const std::string& line : test::read_lines(file)) {
        std::smatch match;
        // A line before the first entry has nothing to continue. It is kept as an entry without
        // stamp and level, so that stray text makes a comparison fail instead of disappearing.
        if (std::regex_match(line, match, entry_line))
            entries.push_back({match[1], match[2], match[3]});
        else if (!entries.empty())
            entries.back().message += "\n" + line;
        else
            entries.push_back({"", "", line});
    }
    return entries;
}

std::vector<Entry> entries_after_banner(const fs::path& file) {
    std::vector<Entry> entries = read_entries(file);
    EXPECT_GE(entries.size(), banner_size);
    EXPECT_EQ(entries.empty() ? "" : entries.front().message, rule);
    // The failed expectation above does not stop the function, so the count is limited to what is
    // there. With 4 entries, 4 are erased and not 6.
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(std::min(banner_size, entries.size())));
    return entries;
}

std::vector<std::string> messages_of(const std::vector<Entry>& entries) {
    std::vector<std::string> messages;
    for (const Entry& entry : entries)
        messages.push_back(entry.message);
    return messages;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline treats the line end as a terminator, so "a\nb\n" gives two lines and no empty third
    // one.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---- Where the log goes --------------------------------------------------------------------------------------

enum class ExecutableFolder {
    writable,
    writable_with_stale_probe, // a probe file from an earlier, interrupted run
    missing,
    // The parent of the folder is a plain file, so the folder neither exists nor can be created.
    under_regular_file,
    probe_name_taken, // a folder named like the probe file: the folder exists but the probe cannot be made
};

// One row of the table: the situation the logger finds, and the folder it must pick for it.
struct PathRule {
    const char* name;
    OsFamily os;
    bool development_run;
    ExecutableFolder executable_folder;
    bool local_app_data_set;
    std::vector<std::string> expected_folder; // below the test's temporary folder
};

// Makes the test framework name the row in its messages instead of dumping its bytes. It is found
// by argument type, so it has to stay in the namespace of PathRule.
void PrintTo(const PathRule& rule_case, std::ostream* out) {
    *out << rule_case.name;
}

class LogPathRule : public testing::TestWithParam<PathRule> {};

TEST_P(LogPathRule, PicksTheFolderAndLeavesNoProbeBehind) {
    const PathRule& rule_case = GetParam();
    TempDir root;
    fs::path executable_folder = root / "bin";
    // Prepares the executable's folder as the row demands. Two of the cases also point
    // executable_folder elsewhere, and the placement below must use that changed path.
    switch (rule_case.executable_folder) {
    case ExecutableFolder::writable:
        fs::create_directories(executable_folder);
        break;
    case ExecutableFolder::writable_with_stale_probe:
        fs::create_directories(executable_folder);
        test::write_file(executable_folder / ".ozmi_log_test", "");
        break;
    case ExecutableFolder::missing:
        executable_folder = root / "missing" / "bin";
        break;
    case ExecutableFolder::under_regular_file:
        test::write_file(root / "blocker", "not a folder");
        executable_folder = root / "blocker" / "bin";
        break;
    case ExecutableFolder::probe_name_taken:
        fs::create_directories(executable_folder / ".ozmi_log_test");
        break;
    }
    // Only home itself exists. The folder below it that the row expects has to be created by the
    // call under test.
    fs::create_directories(root / "home");

    LogPlacement placement;
    placement.os = rule_case.os;
    placement.development_run = rule_case.development_run;
    placement.executable = executable_folder / "ozmi";
    placement.source_folder = root / "src" / "shell";
    placement.home = (root / "home").string();
    if (rule_case.local_app_data_set)
        placement.local_app_data = (root / "LocalAppData").string();

    fs::path expected_folder = root.path();
    for (const std::string& part : rule_case.expected_folder)
        expected_folder /= part;
    // Every folder but the executable's is made on first use.
    if (expected_folder != executable_folder) {
        // Makes sure the later is_directory check proves something: the folder was not there
        // before the call.
        ASSERT_FALSE(fs::exists(expected_folder));
    }

    const fs::path chosen = choose_log_path(placement, "app_log.txt");

    EXPECT_EQ(chosen, expected_folder / "app_log.txt");
    EXPECT_TRUE(fs::is_directory(expected_folder));
    // The folder with the probe's name is not the logger's and must survive. In the other cases an
    // existing executable folder must end up empty, which covers both a new probe and the stale
    // one, and shows that choosing a path does not create the log yet.
    if (rule_case.executable_folder == ExecutableFolder::probe_name_taken) {
        EXPECT_TRUE(fs::is_directory(executable_folder / ".ozmi_log_test"));
    } else if (fs::exists(executable_folder)) {
        EXPECT_TRUE(fs::is_empty(executable_folder));
    }
}

// A writable executable folder wins on each system tried. Otherwise Windows takes LOCALAPPDATA, or
// home without it, macOS its Application Support folder and Linux ~/.ozmi. A development run uses
// the source folder whatever the rest says. The last argument names the tests, so the row names
// may hold letters and digits but no spaces.
INSTANTIATE_TEST_SUITE_P(
    Logger, LogPathRule,
    testing::Values(
        PathRule{"PackagedWritable", OsFamily::Linux, false, ExecutableFolder::writable, false, {"bin"}},
        PathRule{"PackagedWritableWindows", OsFamily::Windows, false, ExecutableFolder::writable, true, {"bin"}},
        PathRule{
            "PackagedStaleProbe", OsFamily::Linux, false, ExecutableFolder::writable_with_stale_probe, false, {"bin"}},
        PathRule{
            "WindowsLocalAppData", OsFamily::Windows, false, ExecutableFolder::missing, true, {"LocalAppData", "Ozmi"}},
        PathRule{"WindowsWithoutLocalAppData",
                 OsFamily::Windows,
                 false,
                 ExecutableFolder::under_regular_file,
                 false,
                 {"home", "Ozmi"}},
        PathRule{"MacOs",
                 OsFamily::Darwin,
                 false,
                 ExecutableFolder::missing,
                 false,
                 {"home", "Library", "Application Support", "Ozmi"}},
        PathRule{"Linux", OsFamily::Linux, false, ExecutableFolder::under_regular_file, false, {"home", ".ozmi"}},
        PathRule{
            "LinuxIgnoresLocalAppData", OsFamily::Linux, false, ExecutableFolder::missing, true, {"home", ".ozmi"}},
        PathRule{"LinuxProbeNameTaken",
                 OsFamily::Linux,
                 false,
                 ExecutableFolder::probe_name_taken,
                 false,
                 {"home", ".ozmi"}},
        PathRule{"Development", OsFamily::Linux, true, ExecutableFolder::writable, false, {"src", "shell"}},
        PathRule{
            "DevelopmentHasNoFallBack", OsFamily::Windows, true, ExecutableFolder::missing, true, {"src", "shell"}}),
    [](const testing::TestParamInfo<PathRule>& param_info) { return std::string(param_info.param.name); });

TEST(Logger, PerUserFolderThatCannotBeCreatedFailsConstruction) {
    TempDir root;
    // Both home and LOCALAPPDATA are placed below this plain file, so the last resort cannot be
    // created on any of the systems.
    test::write_file(root / "blocker", "not a folder");
    const struct {
        const char* name;
        OsFamily os;
        bool local_app_data_set;
    } cases[] = {
        {"windows, LOCALAPPDATA", OsFamily::Windows, true},
        {"windows, home", OsFamily::Windows, false},
        {"macos", OsFamily::Darwin, false},
        {"linux", OsFamily::Linux, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogPlacement placement;
        placement.os = c.os;
        placement.executable = root / "missing" / "ozmi";
        placement.home = (root / "blocker" / "home").string();
        if (c.local_app_data_set)
            placement.local_app_data = (root / "blocker" / "LocalAppData").string();
        EXPECT_THROW(choose_log_path(placement, "app_log.txt"), fs::filesystem_error);
        // The constructor must pass the error on: a logger without a file to write to is not to
        // come into being.
        EXPECT_THROW(FileLogger("app_log.txt", placement), fs::filesystem_error);
    }
}

TEST(Logger, CurrentPlacementSeesADevelopmentRun) {
    const LogPlacement placement = LogPlacement::current();
    EXPECT_EQ(placement.os, OsFamily::Linux);
    EXPECT_EQ(placement.executable, fs::canonical("/proc/self/exe"));
    // The tests run from the build tree.
    EXPECT_TRUE(placement.development_run);
    // The source folder is the one that holds the logger's own header, and not the folder of this
    // test.
    EXPECT_TRUE(fs::exists(placement.source_folder / "logger.h"));
    // HOME may be missing from the environment, and then there is nothing to compare with.
    if (const char* home = std::getenv("HOME")) {
        EXPECT_EQ(placement.home, std::string(home));
    }
}

// ---- The banner and the entries ------------------------------------------------------------------------------

TEST(Logger, WritesTheBannerForEachKindOfRun) {
    TempDir root;
    // The packaged case logs beside the executable only if this folder exists. Without it the
    // logger would fall back to a folder below home and the expected path would be wrong.
    fs::create_directories(root / "bin");
    LogPlacement packaged = development_placement(root.path());
    packaged.development_run = false;
    packaged.os = OsFamily::Darwin;
    const struct {
        const char* name;
        LogPlacement placement;
        fs::path expected_file;
        std::string platform_line;
        std::string run_line;
    } cases[] = {
        {"development", development_placement(root / "dev"), root / "dev" / "app_log.txt", "Platform: Linux",
         "Running as script"},
        {"packaged", packaged, root / "bin" / "app_log.txt", "Platform: Darwin",
         "Running as executable: " + (root / "bin" / "ozmi").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileLogger logger("app_log.txt", c.placement);
        EXPECT_EQ(logger.log_file_path(), c.expected_file);
        EXPECT_EQ(logger.log_filename(), "app_log.txt");

        const std::vector<Entry> entries = read_entries(c.expected_file);
        const std::vector<std::string> expected = {
            rule, "Application started", "Log file location: " + c.expected_file.string(), c.platform_line, c.run_line,
            rule,
        };
        // Compares the whole list, so the order and the number of banner lines are fixed as well.
        // A change to the banner must be matched in banner_size.
        EXPECT_EQ(messages_of(entries), expected);
        for (const Entry& entry : entries)
            EXPECT_EQ(entry.level, "INFO");
    }
}

TEST(Logger, SecondLoggerOnTheSameFileAppendsAFreshBanner) {
    TempDir root;
    FileLogger first("app_log.txt", development_placement(root.path()));
    first.log("before the restart");
    FileLogger second("app_log.txt", development_placement(root.path()));
    second.log("after the restart");

    const std::vector<std::string> messages = messages_of(read_entries(root / "app_log.txt"));
    // 2 * 6 + 2 = 14 entries: banner at 0 to 5, the first message at 6, the second banner at 7 to
    // 12, the second message at 13.
    ASSERT_EQ(messages.size(), 2 * banner_size + 2);
    EXPECT_EQ(messages[0], rule);
    EXPECT_EQ(messages[banner_size], "before the restart");
    EXPECT_EQ(messages[banner_size + 1], rule);
    EXPECT_EQ(messages[banner_size + 2], "Application started");
    EXPECT_EQ(messages.back(), "after the restart");
}

TEST(Logger, SubfolderInTheFileNameIsCreated) {
    TempDir root;
    FileLogger logger("logs/today/app_log.txt", development_placement(root.path()));
    EXPECT_EQ(logger.log_file_path(), root / "logs" / "today" / "app_log.txt");
    EXPECT_EQ(read_entries(logger.log_file_path()).size(), banner_size);
}

// ---- Who may read the log ------------------------------------------------------------------------------------

// The log holds every word dictated. An installed program that cannot write beside itself logs in ~/.ozmi.
TEST(Logger, LogAndItsFolderAreTheOwnersAloneWhateverTheUmask) {
    for (const test::PrivacyCase& c : test::privacy_cases()) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path folder = root / "home" / ".ozmi";
        if (c.left_by_an_older_build) { // the folder 0755 and the log 0644, with an entry in it
            fs::create_directories(folder);
            fs::permissions(folder, static_cast<fs::perms>(0755));
            test::write_file(folder / "app_log.txt", "older entry\n");
            fs::permissions(folder / "app_log.txt", static_cast<fs::perms>(0644));
        }
        LogPlacement placement;
        // The executable's folder does not exist, which sends the log to the folder below home,
        // the one the logger creates and may therefore close to others.
        placement.executable = root / "missing" / "ozmi";
        placement.home = (root / "home").string();
        {
            // The mask covers only the creation and one entry. It is put back at the end of the
            // block, before the modes are read.
            const test::ScopedUmask mask(c.umask);
            FileLogger logger("app_log.txt", placement);
            ASSERT_EQ(logger.log_file_path(), folder / "app_log.txt");
            logger.log("private words");
        }
        // 0700 and 0600 are expected in each case, both for files made under an unusual umask and
        // for those found with wider modes, so the logger has to set the modes itself and not
        // leave them to creation.
        EXPECT_EQ(test::file_mode(folder), 0700);
        EXPECT_EQ(test::file_mode(folder / "app_log.txt"), 0600);
        const std::string text = test::read_file(folder / "app_log.txt");
        EXPECT_NE(text.find("private words"), std::string::npos);
        // True on both sides or false on both: an older log must be kept and appended to, and a
        // new one must not start with that text.
        EXPECT_EQ(text.starts_with("older entry\n"), c.left_by_an_older_build) << text;
    }
}

// The folder beside the executable, or the source tree, is the user's: only the file in it is made private.
TEST(Logger, FolderItDidNotCreateKeepsItsMode) {
    TempDir root;
    // Under this mask a new file would usually be 0644, so the 0600 below can only come from the
    // logger.
    const test::ScopedUmask mask(022);
    fs::create_directories(root / "dev");
    fs::permissions(root / "dev", static_cast<fs::perms>(0755));
    FileLogger logger("app_log.txt", development_placement(root / "dev"));
    EXPECT_EQ(test::file_mode(root / "dev"), 0755);
    EXPECT_EQ(test::file_mode(root / "dev" / "app_log.txt"), 0600);
}

// Whoever could write the log's folder could otherwise send every entry into a file of their choosing.
TEST(Logger, SymbolicLinkInPlaceOfTheLogIsRefusedNotFollowed) {
    TempDir root;
    test::write_file(root / "elsewhere.txt", "");
    fs::create_directories(root / "dev");
    fs::create_symlink(root / "elsewhere.txt", root / "dev" / "app_log.txt");

    try {
        FileLogger logger("app_log.txt", development_placement(root / "dev"));
        // Reached only if the constructor did not throw. The exception is caught by hand, and not
        // with EXPECT_THROW, because its text is checked too.
        ADD_FAILURE() << "the logger opened a symbolic link";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos) << error.what();
    }
    // Appending a line directly is a second way into the file, used when the sink fails, so it has
    // to refuse the link as well. The target must stay empty and the link itself in place.
    EXPECT_FALSE(append_log_line(root / "dev" / "app_log.txt", "through the link"));
    EXPECT_EQ(test::read_file(root / "elsewhere.txt"), "");
    EXPECT_TRUE(fs::is_symlink(root / "dev" / "app_log.txt"));
}

TEST(Logger, LevelsAreMatchedIgnoringCaseAndUnknownOnesBecomeInfo) {
    // Only the five full names count, in any case. Nothing is trimmed or abbreviated, so " ERROR"
    // and "WARN" are unknown and become INFO.
    const struct {
        const char* given;
        const char* written;
    } levels[] = {
        {"DEBUG", "DEBUG"},     {"debug", "DEBUG"}, {"Info", "INFO"},         {"warning", "WARNING"},
        {"WARNING", "WARNING"}, {"error", "ERROR"}, {"Critical", "CRITICAL"}, {"NOTICE", "INFO"},
        {"", "INFO"},           {"WARN", "INFO"},   {"warnings", "INFO"},     {" ERROR", "INFO"},
        {"fatal", "INFO"},
    };
    TempDir root;
    FileLogger logger("app_log.txt", development_placement(root.path()));
    for (const auto& level : levels)
        logger.log(std::string("level '") + level.given + "'", level.given);

    const std::vector<Entry> entries = entries_after_banner(logger.log_file_path());
    ASSERT_EQ(entries.size(), std::size(levels));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(levels[i].given);
        EXPECT_EQ(normalize_level(levels[i].given), levels[i].written);
        EXPECT_EQ(entries[i].level, levels[i].written);
        // An unknown level changes the level only, and the message still arrives unaltered.
        EXPECT_EQ(entries[i].message, std::string("level '") + levels[i].given + "'");
    }
}

TEST(Logger, EntryFormatUsesLocalTimeToTheSecond) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    // Months count from 0, so 4 is May, and years count from 1900. With tm_isdst at -1, mktime
    // works out itself whether summer time applies.
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 14;
    local.tm_min = 3;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    // The 999 ms must be cut off and not rounded: 14:03:07.999 is still written as 14:03:07.
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(999);

    EXPECT_EQ(format_log_entry(when, "INFO", "Application started"),
              "2024-05-01 14:03:07 - INFO - Application started\n");
    // Formatting writes the level exactly as given. Turning "warning" into "WARNING" is a separate
    // step, which is why an entry that goes around the sink keeps the caller's spelling.
    EXPECT_EQ(format_log_entry(when, "warning", "first\nsecond"), "2024-05-01 14:03:07 - warning - first\nsecond\n");
    EXPECT_EQ(format_log_entry(when, "ERROR", ""), "2024-05-01 14:03:07 - ERROR - \n");
}

TEST(Logger, MultiLineMessageContinuesWithoutPrefix) {
    TempDir root;
    FileLogger logger("app_log.txt", development_placement(root.path()));
    logger.log("heard:\n  hello\n  world", "debug");
    const std::vector<std::string> lines = test::read_lines(logger.log_file_path());
    // Three lines for one call, of which only the first has a stamp and level. A reader of the log
    // has to treat lines without them as a continuation.
    ASSERT_EQ(lines.size(), banner_size + 3);
    EXPECT_TRUE(
        std::regex_match(lines[banner_size], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - DEBUG - heard:$)")));
    EXPECT_EQ(lines[banner_size + 1], "  hello");
    EXPECT_EQ(lines[banner_size + 2], "  world");
}

// ---- Error reports -------------------------------------------------------------------------------------------

// The report's last frame must be the caller: the logger's own frames are left out.
void expect_report(const std::string& message, const std::string& context, const std::string& final_line) {
    const std::vector<std::string> lines = lines_of(message);
    // The heading, the traceback line and the error itself are the least a report can have. The
    // checks by index below depend on it.
    ASSERT_GE(lines.size(), 3U) << message;
    EXPECT_EQ(lines.front(), "Exception in " + context + ":");
    EXPECT_EQ(lines[1], "Traceback (most recent call last):");
    EXPECT_EQ(lines.back(), final_line);
    // Frames run from index 2 to the last but one, so a report of 6 lines has frames at 2, 3 and
    // 4.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("  at ")) << lines[i];
        EXPECT_EQ(lines[i].find("log_exception"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("describe_exception"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("logger_internal"), std::string::npos) << lines[i];
    }
    // The innermost frame stands directly above the error line. The name of the one test that uses
    // this helper is written out here, so renaming that test means changing this text.
    EXPECT_NE(lines[lines.size() - 2].find("Logger_ReportsTheErrorWithItsCallChain_Test::TestBody"), std::string::npos)
        << message;
}

} // namespace

// Outside the anonymous namespace, so that this test's body is in the dynamic symbol table and the report can
// name it.
TEST(Logger, ReportsTheErrorWithItsCallChain) {
    TempDir root;
    FileLogger logger("app_log.txt", development_placement(root.path()));
    const std::string context = "saving speech to database";
    try {
        throw SpeechStoreError("database is locked");
    } catch (const std::exception& error) {
        // Both overloads are called inside the handler, where the exception is still current, and
        // both must give the same report.
        logger.log_exception(std::current_exception(), context);
        logger.log_exception(error, context);
    }

    const std::vector<Entry> entries = entries_after_banner(logger.log_file_path());
    ASSERT_EQ(entries.size(), 2U);
    for (const Entry& entry : entries) {
        EXPECT_EQ(entry.level, "ERROR");
        expect_report(entry.message, context, speech_store_error_type + ": database is locked");
    }
}

namespace {

TEST(Logger, DescribesWhateverWasThrown) {
    // The final line is the type and the message, without the colon when the message is empty. A
    // thrown std::string has no exception type to name but keeps its text, and for an int only
    // "unknown exception" remains.
    const struct {
        const char* name;
        std::exception_ptr error;
        std::string final_line;
        std::string message;
    } cases[] = {
        {"subclass", std::make_exception_ptr(SpeechStoreError("disk full")), speech_store_error_type + ": disk full",
         "disk full"},
        {"standard", std::make_exception_ptr(std::out_of_range("index 7")), "std::out_of_range: index 7", "index 7"},
        {"empty message", std::make_exception_ptr(std::runtime_error("")), "std::runtime_error", ""},
        {"string", std::make_exception_ptr(std::string("bad input")), "unknown exception: bad input", "bad input"},
        {"int", std::make_exception_ptr(42), "unknown exception", "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = lines_of(describe_exception(c.error));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.final_line);
        EXPECT_EQ(exception_message(c.error), c.message);
    }
}

// ---- Unhandled errors ----------------------------------------------------------------------------------------

TEST(LoggerDeathTest, UnhandledErrorIsLoggedOnceThenReportedAsUsual) {
    TempDir root;
    // The statement below runs in a child process, which dies without running destructors. The
    // folder belongs to the parent, so the log the child wrote can be read here afterwards.
    const fs::path file = root / "app_log.txt";
    EXPECT_DEATH(
        {
            // Two loggers must still give one handler, or the error would be logged twice.
            FileLogger first("app_log.txt", development_placement(root.path()));
            FileLogger second("app_log.txt", development_placement(root.path()));
            std::thread([] { throw SpeechStoreError("model file missing"); }).join();
        },
        "terminate called after throwing an instance of '.*SpeechStoreError'");

    std::vector<Entry> unhandled;
    for (const Entry& entry : read_entries(file))
        if (entry.message.starts_with("UNHANDLED EXCEPTION:"))
            unhandled.push_back(entry);
    // One handler for two loggers gives one entry. The expected text on standard error shows in
    // addition that the handler passes on to the usual termination message.
    ASSERT_EQ(unhandled.size(), 1U);
    EXPECT_EQ(unhandled[0].level, "ERROR");
    const std::vector<std::string> lines = lines_of(unhandled[0].message);
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines.front(), "UNHANDLED EXCEPTION:");
    EXPECT_EQ(lines.back(), speech_store_error_type + ": model file missing");
}

// ---- Capture of printed text ---------------------------------------------------------------------------------

// A real stream whose writes fail, as when the program runs without a console.
class BrokenStreamBuf : public std::streambuf {
public:
    explicit BrokenStreamBuf(bool writes_fail) : writes_fail_(writes_fail) {}

protected:
    int_type overflow(int_type ch) override { return writes_fail_ ? traits_type::eof() : ch; }
    // Returning count claims that all was written, and 0 that nothing was.
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return writes_fail_ ? 0 : count; }
    // Flushing fails in both modes. With writes_fail off, the text is accepted and only the flush
    // goes wrong, which is a failure of its own to test.
    int sync() override { return -1; }

private:
    bool writes_fail_;
};

TEST(Logger, PrintedTextReachesTheRealStreamAndTheLogOnceAWrite) {
    // Text is gathered until a line end or a flush, and then passed on as one write. The real
    // stream gets it unchanged and the log gets it trimmed. White space alone reaches neither, and
    // "waiting" stays held back because nothing has ended the write. A piece with two lines in it
    // is one write and so one entry.
    const struct {
        const char* name;
        std::function<void(std::ostream&)> print;
        std::string real;
        std::vector<std::string> logged;
    } cases[] = {
        {"line in pieces",
         [](std::ostream& out) { out << "took " << 12 << " ms" << std::endl; },
         "took 12 ms\n",
         {"took 12 ms"}},
        {"padding", [](std::ostream& out) { out << "  hello \t\n"; }, "  hello \t\n", {"hello"}},
        {"endl alone", [](std::ostream& out) { out << std::endl; }, "", {}},
        {"white space", [](std::ostream& out) { out << " \t \n"
                                                    << std::flush; }, "", {}},
        {"empty", [](std::ostream& out) { out << "" << std::flush; }, "", {}},
        {"flush ends a write", [](std::ostream& out) { out << "partial" << std::flush; }, "partial", {"partial"}},
        {"no line end yet", [](std::ostream& out) { out << "waiting"; }, "", {}},
        {"two lines in one piece",
         [](std::ostream& out) { out << "first\nsecond\n"; },
         "first\nsecond\n",
         {"first\nsecond"}},
        {"two lines in pieces", [](std::ostream& out) { out << "a" << '\n'
                                                            << "b" << '\n'; }, "a\nb\n", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path file = root / "app_log.txt";
        // Stands in for the console. The capture is used without a FileLogger, so the file has no
        // banner.
        std::stringbuf real;
        PrintLogger capture(&real, file);
        std::ostream out(&capture);
        c.print(out);
        EXPECT_TRUE(out.good());
        EXPECT_EQ(real.str(), c.real);
        // The file is made with the first entry. The cases that log nothing leave none, and that
        // counts as an empty list.
        const std::vector<Entry> entries = fs::exists(file) ? read_entries(file) : std::vector<Entry>{};
        EXPECT_EQ(messages_of(entries), c.logged);
        for (const Entry& entry : entries)
            EXPECT_EQ(entry.level, "INFO");
    }
}

TEST(Logger, CapturesStandardOutputAndErrorOneLinePerPrint) {
    TempDir root;
    FileLogger logger("app_log.txt", development_placement(root.path()));
    // Constructing the logger is what puts the captures in place, for both streams.
    ASSERT_NE(dynamic_cast<PrintLogger*>(std::cout.rdbuf()), nullptr);
    ASSERT_NE(dynamic_cast<PrintLogger*>(std::cerr.rdbuf()), nullptr);

    std::cout << "recording " << 3 << " of " << 5 << std::endl;
    std::cout << std::endl;
    std::cout << "   \n" << std::flush;
    // std::cerr normally flushes after each <<, and a flush ends a write in the capture. One whole
    // entry here means that the logger keeps these pieces together. The text is logged as INFO
    // like other prints, although it went to the error stream.
    std::cerr << "microphone lost after " << 2.5 << " s" << '\n';
    logger.log("after the prints");

    const std::vector<Entry> entries = entries_after_banner(logger.log_file_path());
    EXPECT_EQ(messages_of(entries),
              (std::vector<std::string>{"recording 3 of 5", "microphone lost after 2.5 s", "after the prints"}));
    for (const Entry& entry : entries)
        EXPECT_EQ(entry.level, "INFO");
}

TEST(Logger, LaterLoggerTakesOverTheCaptureInsteadOfNestingIt) {
    TempDir root;
    FileLogger first("app_log.txt", development_placement(root / "first"));
    FileLogger second("app_log.txt", development_placement(root / "second"));

    std::cout << "printed once" << std::endl;

    auto* capture = dynamic_cast<PrintLogger*>(std::cout.rdbuf());
    ASSERT_NE(capture, nullptr);
    // The new capture must sit directly on the real stream. If it wrapped the first one, a line
    // would be printed through both and logged twice.
    EXPECT_EQ(dynamic_cast<PrintLogger*>(capture->original()), nullptr);
    EXPECT_EQ(capture->log_file_path(), second.log_file_path());
    // Only the banner is in the first file, since the print went to the file of the logger made
    // last.
    EXPECT_TRUE(entries_after_banner(first.log_file_path()).empty());
    EXPECT_EQ(messages_of(entries_after_banner(second.log_file_path())), std::vector<std::string>{"printed once"});
}

TEST(Logger, BrokenRealStreamKeepsPrintsOutOfTheLogButNotEntries) {
    // The real stream comes first and the log second, so a print that fails on the stream is not
    // logged either. Direct entries do not pass through the stream and still arrive.
    for (const bool writes_fail : {true, false}) {
        SCOPED_TRACE(writes_fail ? "writes fail" : "flush fails");
        TempDir root;
        FileLogger logger("app_log.txt", development_placement(root.path()));
        BrokenStreamBuf broken(writes_fail);
        PrintLogger capture(&broken, logger.log_file_path());
        std::ostream out(&capture);

        out << "lost line" << std::endl;
        // No flush is asked for here, but the line end alone completes the write and lets it fail.
        out << "lost too\n";
        logger.log("still logged");

        // The failure must stay inside the capture. A stream that went bad would swallow all later
        // prints.
        EXPECT_TRUE(out.good());
        EXPECT_EQ(messages_of(entries_after_banner(logger.log_file_path())), std::vector<std::string>{"still logged"});
    }
}

// ---- The sink failing ----------------------------------------------------------------------------------------

class FailingSink : public LogSink {
public:
    // The counter is shared because the sink is handed over to the logger, while the test still
    // has to read the count at the end.
    FailingSink(bool throws, std::shared_ptr<std::atomic<int>> attempts) : throws_(throws), attempts_(attempts) {}
    bool write(std::string_view) override {
        ++*attempts_;
        if (throws_)
            throw std::runtime_error("sink broken");
        return false;
    }

private:
    bool throws_;
    std::shared_ptr<std::atomic<int>> attempts_;
};

TEST(Logger, FailingSinkFallsBackToAppendingWithTheLevelAsPassed) {
    const struct {
        const char* name;
        bool has_sink;
        bool throws;
    } cases[] = {{"returns false", true, false}, {"throws", true, true}, {"no sink", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        FileLogger logger("app_log.txt", development_placement(root.path()));
        const auto attempts = std::make_shared<std::atomic<int>>(0);
        // Replaced only after construction, so the banner is written by the ordinary sink and the
        // failing one sees just the three entries that follow.
        FileLogger::replace_sink(c.has_sink ? std::make_unique<FailingSink>(c.throws, attempts) : nullptr);

        logger.log("disk nearly full", "warning");
        logger.log("two\nlines", "Critical");
        logger.log_exception(std::make_exception_ptr(SpeechStoreError("locked")), "saving");

        const std::vector<Entry> entries = entries_after_banner(logger.log_file_path());
        ASSERT_EQ(entries.size(), 3U);
        // The fallback appends with the level as the caller spelled it. An entry that went through
        // a working sink would say WARNING.
        EXPECT_EQ(entries[0].level, "warning");
        EXPECT_EQ(entries[0].message, "disk nearly full");
        EXPECT_EQ(entries[1].level, "Critical");
        EXPECT_EQ(entries[1].message, "two\nlines");
        EXPECT_EQ(entries[2].level, "ERROR");
        EXPECT_EQ(lines_of(entries[2].message).back(), speech_store_error_type + ": locked");
        // One attempt per entry: a failure neither leads to a second try nor makes the logger give
        // up on the sink. Without a sink the counter stays at 0.
        EXPECT_EQ(attempts->load(), c.has_sink ? 3 : 0);
    }
}

TEST(Logger, NothingWritableLeftIsDroppedSilently) {
    TempDir root;
    FileLogger logger("app_log.txt", development_placement(root / "logs"));
    FileLogger::replace_sink(std::make_unique<FailingSink>(true, std::make_shared<std::atomic<int>>(0)));
    // Takes away the last resort too, as the fallback cannot append to a file in a missing folder.
    // It must not create the folder again, which the final check confirms.
    fs::remove_all(root / "logs");

    EXPECT_NO_THROW(logger.log("nowhere to go", "ERROR"));
    EXPECT_NO_THROW(logger.log_exception(std::make_exception_ptr(std::runtime_error("lost")), "nowhere"));
    EXPECT_FALSE(append_log_line(logger.log_file_path(), "nowhere either"));
    EXPECT_FALSE(fs::exists(root / "logs"));
}

// ---- The process's logger ------------------------------------------------------------------------------------

TEST(Logger, InitializingReplacesTheProcessLoggerAndOldOnesWriteThroughTheNewSink) {
    TempDir root;
    FileLogger& first = initialize_logging("app_log.txt", development_placement(root / "first"));
    EXPECT_EQ(&get_logger(), &first);
    FileLogger& second = initialize_logging("app_log.txt", development_placement(root / "second"));
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&get_logger(), &second);

    // The old logger is used after it was replaced, so initialize_logging has to keep it alive:
    // code elsewhere may still hold the reference.
    first.log("from the old logger");

    // The old logger still names its own file, but entries go to the process's current sink, so
    // its file holds no more than the banner.
    EXPECT_TRUE(entries_after_banner(first.log_file_path()).empty());
    EXPECT_EQ(messages_of(entries_after_banner(second.log_file_path())),
              std::vector<std::string>{"from the old logger"});
}

// ---- Many threads at once ------------------------------------------------------------------------------------

TEST(Logger, EntriesFromManyThreadsNeverInterleave) {
    // 8 * 500 = 4000 entries and 2 * 100 = 200 prints are expected in the end, each with its own
    // pair of thread and number.
    constexpr int logging_threads = 8;
    constexpr int entries_per_thread = 500;
    constexpr int printing_threads = 2;
    constexpr int prints_per_thread = 100;
    TempDir root;
    FileLogger logger("app_log.txt", development_placement(root.path()));

    std::vector<std::thread> threads;
    for (int t = 0; t < logging_threads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < entries_per_thread; ++i) {
                const std::string id = std::to_string(t) + " " + std::to_string(i);
                // One entry in five has three lines, because a line from another thread slipping
                // in between them is the fault looked for. The checking loop uses the same rule to
                // know which entries these are.
                if (i % 5 == 0)
                    logger.log("entry " + id + "\n  detail " + id + " 1\n  detail " + id + " 2", "warning");
                else
                    logger.log("entry " + id);
            }
        });
    }
    for (int t = 0; t < printing_threads; ++t) {
        threads.emplace_back([t] {
            // In pieces, so that the per-thread gathering is what keeps each line whole.
            for (int i = 0; i < prints_per_thread; ++i)
                std::cout << "print " << t << " " << i << std::endl;
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const std::vector<std::string> lines = test::read_lines(logger.log_file_path());
    ASSERT_GE(lines.size(), banner_size);
    const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (INFO|WARNING) - (entry|print) (\d+) (\d+)$)");
    const std::regex detail(R"(^  detail (\d+) (\d+) ([12])$)");
    std::set<std::string> entries_seen;
    std::set<std::string> prints_seen;
    std::string open_entry; // the multi-line entry whose detail lines must follow
    int next_detail = 0;
    for (std::size_t n = banner_size; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        std::smatch match;
        // next_detail is 0 when a new entry must start, and otherwise the number of the detail
        // line that has to come next. It goes from 0 to 1 at a multi-line entry, then to 2 and
        // back to 0, so a foreign line in between fails at once.
        if (next_detail != 0) {
            ASSERT_TRUE(std::regex_match(line, match, detail)) << "line " << n << ": " << line;
            ASSERT_EQ(match[1].str() + " " + match[2].str(), open_entry) << "line " << n;
            ASSERT_EQ(std::stoi(match[3]), next_detail) << "line " << n;
            next_detail = next_detail == 2 ? 0 : 2;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, match, head)) << "line " << n << ": " << line;
        const std::string id = match[3].str() + " " + match[4].str();
        if (match[2] == "print") {
            EXPECT_EQ(match[1], "INFO");
            // insert reports false for an id already present, so an entry written twice is noticed
            // here. The sizes at the end then show that none is missing.
            EXPECT_TRUE(prints_seen.insert(id).second) << id;
            continue;
        }
        EXPECT_TRUE(entries_seen.insert(id).second) << id;
        const bool multi_line = std::stoi(match[4]) % 5 == 0;
        EXPECT_EQ(match[1], multi_line ? "WARNING" : "INFO") << id;
        if (multi_line) {
            open_entry = id;
            next_detail = 1;
        }
    }
    // The loop can end in the middle of an entry without a failed line, and only this value tells.
    EXPECT_EQ(next_detail, 0) << "the last entry lost its detail lines";
    EXPECT_EQ(entries_seen.size(), std::size_t{logging_threads * entries_per_thread});
    EXPECT_EQ(prints_seen.size(), std::size_t{printing_threads * prints_per_thread});
}

} // namespace
} // namespace ozmi
