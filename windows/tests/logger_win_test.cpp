/*
 * Runs the logger once against a fresh temporary folder and then checks the text of the file it
 * wrote. The placement decides where the log goes, and the single logger made from it takes a
 * plain entry, an exception report and entries from four threads at once. The file is read only
 * after those threads are joined, while the logger still exists, so entries must have reached the
 * file by then.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ozmi {
namespace {

// Its own type name is what the report is searched for, together with the message: "DiskFull: no
// space left".
class DiskFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are stored; the searches that end in "\n" would
    // otherwise also pass for a file with "\r\n".
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The logger on Windows: the same file, banner, entries and reports as elsewhere, through the Win32 file API.
TEST(WindowsLogger, WritesTheBannerEntriesAndReportsToTheFileBesideTheProgram) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path folder = std::filesystem::path(temp) / L"ozmi-logger-test";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    LogPlacement placement = LogPlacement::current();
    // Starting from the real placement, these two changes make the run count as a packaged one
    // whose program sits in the temporary folder.
    placement.development_run = false;
    placement.executable = folder / L"ozmi.exe";
    FileLogger& logger = initialize_logging("app_log.txt", placement);
    EXPECT_EQ(logger.log_file_path(), folder / L"app_log.txt");

    logger.log("plain entry", "warning");
    try {
        throw DiskFull("no space left");
    } catch (const std::exception& error) {
        logger.log_exception(error, "saving speech to database");
    }
    // Entries of several threads stay whole lines.
    std::vector<std::thread> threads;
    // Four threads with 50 entries each give the 200 lines counted at the end.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 50; ++i)
                logger.log("thread " + std::to_string(t) + " entry " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();

    const std::string text = read_file(logger.log_file_path());
    EXPECT_NE(text.find(" - INFO - Application started\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" - INFO - Platform: Windows\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" - INFO - Running as executable: "), std::string::npos) << text;
    EXPECT_NE(text.find(" - WARNING - plain entry\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" - ERROR - Exception in saving speech to database:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DiskFull: no space left"), std::string::npos) << text;
    std::istringstream lines(text);
    int thread_lines = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" - INFO - thread ") != std::string::npos) {
            ++thread_lines;
            // The separator must follow exactly 19 characters; an entry that began in the middle
            // of another would push it further right. Two entries run together on one line would
            // also count once and leave the total below 200.
            EXPECT_EQ(line.find(" - INFO - thread "), 19u) << line;
        }
    EXPECT_EQ(thread_lines, 200);
}

} // namespace
} // namespace ozmi
