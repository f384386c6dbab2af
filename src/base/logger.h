#pragma once

#include "base/os.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ozmi {

// Everything the choice of the log file's folder depends on. The running program fills it from the machine
// (`current`); tests fill it by hand so that every platform's rules can be checked on one machine.
struct LogPlacement {
    OsFamily os = OsFamily::Linux;
    // A run of an executable inside the build tree; such a run logs beside the logger's source file.
    bool development_run = false;
    std::filesystem::path executable;
    std::filesystem::path source_folder;
    std::optional<std::string> home;
    std::optional<std::string> local_app_data;

    static LogPlacement current();
};

// The full path of the log file under the rules for packaged and development runs. Creates the folder it
// picks when that is missing; throws std::filesystem::filesystem_error when it cannot.
std::filesystem::path choose_log_path(const LogPlacement& placement, std::string_view log_filename);

// The per-user folder an installed program logs in when its own folder cannot be written to. Creates nothing;
// throws std::filesystem::filesystem_error when there is no home folder to put it in.
std::filesystem::path per_user_log_folder(const LogPlacement& placement);

// "YYYY-MM-DD HH:MM:SS - LEVEL - message\n" in local time.
std::string format_log_entry(std::chrono::system_clock::time_point when, std::string_view level,
                             std::string_view message);

// One of DEBUG, INFO, WARNING, ERROR, CRITICAL for {level} ignoring case; INFO for anything else.
std::string_view normalize_level(std::string_view level);

// The error's type and message, preceded by the chain of calls that reached the point of reporting.
// Throws when the report cannot be built; callers fall back to the one-line form.
std::string describe_exception(const std::exception_ptr& error);

// The message text of an error, whatever was thrown.
std::string exception_message(const std::exception_ptr& error);

// Where entries go. The real one is the log file held open for the whole run.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Writes and flushes one formatted entry; false when it could not.
    virtual bool write(std::string_view entry) = 0;
};

class FileLogger {
public:
    // Chooses the path, opens the sink, writes the start banner, installs the handler for unhandled errors and
    // captures std::cout and std::cerr. Throws when the folder cannot be created or the file cannot be opened.
    explicit FileLogger(std::string log_filename = "app_log.txt");
    FileLogger(std::string log_filename, const LogPlacement& placement);

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Writes one entry and flushes it. Never fails towards the caller.
    void log(std::string_view message, std::string_view level = "INFO");

    // One ERROR entry "Exception in {context}:" followed by the error report on the lines below.
    void log_exception(const std::exception_ptr& error, std::string_view context = "");
    void log_exception(const std::exception& error, std::string_view context = "");

    const std::string& log_filename() const { return log_filename_; }
    const std::filesystem::path& log_file_path() const { return log_file_path_; }

    // Puts {sink} in place of the process's current sink. Tests use it to make the sink fail.
    static void replace_sink(std::unique_ptr<LogSink> sink);

private:
    void write_banner(const LogPlacement& placement);

    std::string log_filename_;
    std::filesystem::path log_file_path_;
};

// The process's logger; creates one with the default file name when none exists yet.
FileLogger& get_logger();

// Makes a new logger the process's logger and returns it. Start-up calls it once, before anything else logs.
FileLogger& initialize_logging(std::string log_filename = "app_log.txt");
// The same with the placement given, for tests and tools that must not log where the program does.
FileLogger& initialize_logging(std::string log_filename, const LogPlacement& placement);

// Appends one entry for {message} to {path}, opening the file for this one write, under the logger's lock. The
// level is written as given. False when the file could not be written.
bool append_log_line(const std::filesystem::path& path, std::string_view message, std::string_view level = "INFO");

} // namespace ozmi
