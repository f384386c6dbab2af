#include "base/logger.h"

#include "base/log_file.h"
#include "base/print_logger.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <iostream>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ozmi {

// These take part in building an error report. They have external linkage so that the dynamic symbol table
// names them, which is how the report recognises the logger's own frames and leaves them out.
namespace logger_internal {
std::string report_with_call_chain(std::string_view type, std::string_view message);
[[noreturn]] void on_terminate();
} // namespace logger_internal

namespace {

struct SharedState {
    // Recursive because a terminate handler may be reached from inside a write, and a sink may itself print.
    std::recursive_mutex lock;
    std::unique_ptr<LogSink> sink;
    // Where an unhandled error goes when the sink cannot take it: the newest logger's file.
    std::filesystem::path newest_log_file_path;
    bool terminate_handler_installed = false;
    std::terminate_handler previous_terminate_handler = nullptr;
    PrintLogger* out_capture = nullptr;
    PrintLogger* err_capture = nullptr;
};

// Never destroyed: prints flushed while the process ends, and unhandled errors at any time, still need the lock,
// the sink and the captures.
SharedState& shared() {
    static SharedState* const state = new SharedState;
    return *state;
}

// Loggers are never destroyed: another thread may still hold a reference from get_logger(), and there are few
// (one per start-up, a handful in tests). Each stays listed here, so it is reachable, not leaked.
struct GlobalLogger {
    std::mutex mutex;
    std::vector<std::unique_ptr<FileLogger>> loggers;
    FileLogger* current = nullptr;
};

GlobalLogger& global_logger() {
    static GlobalLogger* const global = new GlobalLogger;
    return *global;
}

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// The file stays open for the whole run. Each entry is one write: nothing is held back in the process, so an
// entry is on its way to the disk before log returns, even when the process dies right after.
class FileSink : public LogSink {
public:
    explicit FileSink(const std::filesystem::path& path) : file_(path) {}

    bool write(std::string_view entry) override { return file_.write(entry); }

private:
    log_file::AppendFile file_;
};

// The sink gets the level in its standard spelling; when the sink fails the entry goes straight to the file, with
// the level exactly as the caller wrote it, so that the fall-back changes nothing it need not.
void write_entry(const std::filesystem::path& fallback_file, std::string_view message, std::string_view level) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(shared().lock);
    try {
        if (auto& sink = shared().sink; sink && sink->write(format_log_entry(now, normalize_level(level), message)))
            return;
    } catch (...) {
        // Falls through to the direct append.
    }
    try {
        log_file::append(fallback_file, format_log_entry(now, level, message));
    } catch (...) {
        // Nowhere left to write; logging must never fail the caller.
    }
}

std::string_view platform_name(OsFamily os) {
    switch (os) {
    case OsFamily::Windows:
        return "Windows";
    case OsFamily::Darwin:
        return "Darwin";
    case OsFamily::Linux:
        break;
    }
    return "Linux";
}

std::string demangle(const char* name) {
    if (!name)
        return {};
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

bool is_own_frame(std::string_view mangled) {
    constexpr std::array<std::string_view, 4> own = {
        "_ZN4ozmi15logger_internal",
        "_ZN4ozmi8log_file",
        "_ZN4ozmi18describe_exception",
        "_ZN4ozmi10FileLogger13log_exception",
    };
    return std::any_of(own.begin(), own.end(), [&](std::string_view prefix) { return mangled.starts_with(prefix); });
}

// "  at function (binary+0xoffset)", the offset counted from the start of the binary so that it can be looked up
// in the file whatever address it was loaded at.
struct Frame {
    std::string mangled;
    std::string line;
};

Frame describe_frame(const log_file::CallFrame& call) {
    Frame frame;
    frame.mangled = call.symbol;
    std::array<char, 32> hex{};
    std::snprintf(hex.data(), hex.size(), "%llx", static_cast<unsigned long long>(call.offset));
    const std::string function = frame.mangled.empty() ? std::string("??") : demangle(frame.mangled.c_str());
    frame.line = "  at " + function + " (" + call.binary + "+0x" + hex.data() + ")";
    return frame;
}

std::string final_line(std::string_view type, std::string_view message) {
    std::string line(type);
    if (!message.empty()) {
        line += ": ";
        line += message;
    }
    return line;
}

void install_terminate_handler() {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    if (state.terminate_handler_installed)
        return;
    state.previous_terminate_handler = std::set_terminate(&logger_internal::on_terminate);
    state.terminate_handler_installed = true;
}

void capture_streams(const std::filesystem::path& log_file_path) {
    auto& state = shared();
    std::lock_guard lock(state.lock);
    if (state.out_capture) {
        state.out_capture->set_log_file_path(log_file_path);
        state.err_capture->set_log_file_path(log_file_path);
        return;
    }
    std::cout.flush();
    std::cerr.flush();
    // Never destroyed: the streams use them until the very end of the process.
    state.out_capture = new PrintLogger(std::cout.rdbuf(), log_file_path);
    state.err_capture = new PrintLogger(std::cerr.rdbuf(), log_file_path);
    std::cout.rdbuf(state.out_capture);
    std::cerr.rdbuf(state.err_capture);
    // With unitbuf every piece of a line would be flushed, and so logged, on its own.
    std::cerr.unsetf(std::ios_base::unitbuf);
}

} // namespace

namespace logger_internal {

std::string report_with_call_chain(std::string_view type, std::string_view message) {
    std::vector<std::string> lines;
    bool in_own_frames = true;
    for (const log_file::CallFrame& call : log_file::call_chain()) {
        Frame frame = describe_frame(call);
        if (in_own_frames && is_own_frame(frame.mangled))
            continue;
        in_own_frames = false;
        lines.push_back(std::move(frame.line));
    }
    std::string report;
    if (!lines.empty()) {
        report += "Traceback (most recent call last):\n";
        std::for_each(lines.rbegin(), lines.rend(), [&](const std::string& line) { report += line + "\n"; });
    }
    report += final_line(type, message);
    return report;
}

void on_terminate() {
    if (const std::exception_ptr error = std::current_exception()) {
        try {
            std::string message;
            try {
                message = "UNHANDLED EXCEPTION:\n" + describe_exception(error);
            } catch (...) {
                message = "UNHANDLED EXCEPTION: " + exception_message(error);
            }
            std::filesystem::path fallback;
            {
                std::lock_guard lock(shared().lock);
                fallback = shared().newest_log_file_path;
            }
            write_entry(fallback, message, "ERROR");
        } catch (...) {
            // The process ends either way; the standard handling below still reports the error.
        }
    }
    if (const std::terminate_handler previous = shared().previous_terminate_handler)
        previous();
    std::abort();
}

} // namespace logger_internal

std::string format_log_entry(std::chrono::system_clock::time_point when, std::string_view level,
                             std::string_view message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const std::tm local = log_file::local_calendar_time(seconds);
    std::array<char, 32> stamp{};
    const std::size_t stamp_size = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);
    std::string entry;
    entry.reserve(stamp_size + level.size() + message.size() + 7);
    entry.append(stamp.data(), stamp_size);
    entry += " - ";
    entry += level;
    entry += " - ";
    entry += message;
    entry += '\n';
    return entry;
}

std::string_view normalize_level(std::string_view level) {
    constexpr std::array<std::string_view, 5> names = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    for (const std::string_view name : names)
        if (equals_ignoring_case(name, level))
            return name;
    return "INFO";
}

std::string describe_exception(const std::exception_ptr& error) {
    std::string type = "unknown exception";
    std::string message;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            type = demangle(typeid(e).name());
            message = e.what();
        } catch (...) {
            message = exception_message(error);
            if (message == type)
                message.clear();
        }
    }
    return logger_internal::report_with_call_chain(type, message);
}

std::string exception_message(const std::exception_ptr& error) {
    if (!error)
        return "no exception";
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (const std::string& text) {
            return text;
        } catch (const char* text) {
            return text ? text : "";
        } catch (...) {
            return "unknown exception";
        }
    } catch (...) {
        return {};
    }
}

FileLogger::FileLogger(std::string log_filename) : FileLogger(std::move(log_filename), LogPlacement::current()) {}

FileLogger::FileLogger(std::string log_filename, const LogPlacement& placement)
    : log_filename_(std::move(log_filename)), log_file_path_(choose_log_path(placement, log_filename_)) {
    replace_sink(std::make_unique<FileSink>(log_file_path_));
    {
        std::lock_guard lock(shared().lock);
        shared().newest_log_file_path = log_file_path_;
    }
    write_banner(placement);
    install_terminate_handler();
    capture_streams(log_file_path_);
}

void FileLogger::write_banner(const LogPlacement& placement) {
    const std::string rule(80, '=');
    // One lock over the six entries keeps the banner in one piece when other threads are logging.
    std::lock_guard lock(shared().lock);
    log(rule);
    log("Application started");
    log("Log file location: " + utf8_of(log_file_path_));
    log("Platform: " + std::string(platform_name(placement.os)));
    if (placement.development_run)
        log("Running as script");
    else
        log("Running as executable: " + utf8_of(placement.executable));
    log(rule);
}

void FileLogger::log(std::string_view message, std::string_view level) {
    try {
        write_entry(log_file_path_, message, level);
    } catch (...) {
        // Logging must never fail the caller.
    }
}

void FileLogger::log_exception(const std::exception_ptr& error, std::string_view context) {
    try {
        std::string message = "Exception in " + std::string(context) + ":";
        try {
            message += "\n" + describe_exception(error);
        } catch (...) {
            message = "Exception in " + std::string(context) + ": " + exception_message(error);
        }
        log(message, "ERROR");
    } catch (...) {
        // See log.
    }
}

void FileLogger::log_exception(const std::exception& error, std::string_view context) {
    try {
        std::string message = "Exception in " + std::string(context) + ":";
        try {
            message += "\n" + logger_internal::report_with_call_chain(demangle(typeid(error).name()), error.what());
        } catch (...) {
            message = "Exception in " + std::string(context) + ": " + error.what();
        }
        log(message, "ERROR");
    } catch (...) {
        // See log.
    }
}

void FileLogger::replace_sink(std::unique_ptr<LogSink> sink) {
    std::lock_guard lock(shared().lock);
    shared().sink = std::move(sink);
}

FileLogger& get_logger() {
    auto& global = global_logger();
    std::lock_guard lock(global.mutex);
    if (!global.current) {
        global.loggers.push_back(std::make_unique<FileLogger>());
        global.current = global.loggers.back().get();
    }
    return *global.current;
}

FileLogger& initialize_logging(std::string log_filename) {
    return initialize_logging(std::move(log_filename), LogPlacement::current());
}

FileLogger& initialize_logging(std::string log_filename, const LogPlacement& placement) {
    auto& global = global_logger();
    // Built under the lock, so that the process's logger is always the one whose sink is in place.
    std::lock_guard lock(global.mutex);
    global.loggers.push_back(std::make_unique<FileLogger>(std::move(log_filename), placement));
    global.current = global.loggers.back().get();
    return *global.current;
}

bool append_log_line(const std::filesystem::path& path, std::string_view message, std::string_view level) {
    try {
        const std::string entry = format_log_entry(std::chrono::system_clock::now(), level, message);
        std::lock_guard lock(shared().lock);
        return log_file::append(path, entry);
    } catch (...) {
        return false;
    }
}

} // namespace ozmi
