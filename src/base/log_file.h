#pragma once

// The few things the logger needs from the operating system: a file that takes whole entries at its end, and
// the chain of calls that led to an error report.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi::log_file {

// A file opened for appending. Each write lands whole at the end of the file, even when another process or a
// second handle appends too, and nothing is held back in the process.
class AppendFile {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be opened or created.
    explicit AppendFile(const std::filesystem::path& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool write(std::string_view text);

private:
    std::intptr_t handle_;
};

// Opens {path} for this one append and closes it again; false when anything failed.
bool append(const std::filesystem::path& path, std::string_view text);

struct CallFrame {
    // The symbol as the binary names it (mangled); empty when unknown.
    std::string symbol;
    // The binary's file name and the offset of the return address from its start, which stays the same
    // wherever the binary was loaded.
    std::string binary;
    std::uintptr_t offset = 0;
};

// {seconds} on the local wall clock; the thread-safe form each system has.
std::tm local_calendar_time(std::time_t seconds);

// The calls that led to the caller of this function, innermost first.
std::vector<CallFrame> call_chain();

} // namespace ozmi::log_file
