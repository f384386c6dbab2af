#pragma once

#include <filesystem>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>

namespace ozmi {

// Stands in for the buffer of std::cout or std::cerr: every printed text still reaches the real stream and is
// also appended as one INFO line to the log file. Streams hand text over in pieces, so each thread's pieces are
// gathered until a line end or a flush and then treated as one write.
class PrintLogger : public std::streambuf {
public:
    PrintLogger(std::streambuf* original, std::filesystem::path log_file_path);

    PrintLogger(const PrintLogger&) = delete;
    PrintLogger& operator=(const PrintLogger&) = delete;

    std::streambuf* original() const { return original_; }

    std::filesystem::path log_file_path() const;
    // A later logger takes over the capture instead of wrapping it again, so that a print is logged once.
    void set_log_file_path(std::filesystem::path path);

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char_type* text, std::streamsize count) override;
    int sync() override;

private:
    std::string take_pending();
    void emit(const std::string& text);

    std::streambuf* const original_;
    mutable std::mutex mutex_;
    std::filesystem::path log_file_path_;
    std::unordered_map<std::thread::id, std::string> pending_;
    // Held only while writing to the real stream, which need not be safe for several threads at once.
    std::mutex original_mutex_;
};

} // namespace ozmi
