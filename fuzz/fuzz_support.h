#pragma once

// What the fuzz targets share: a quiet logger, a scratch folder, cutting one input into several, a fixed time zone
// and clock readings taken from the input.

#include "base/logger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ozmi::fuzz {

// A folder of the process's own, on the memory file system when there is one, so that store operations cost no
// disk writes; removed at a normal exit. libFuzzer runs one input after another in one process, so one folder is
// enough.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::error_code ignored;
        std::filesystem::path parent = "/dev/shm";
        if (!std::filesystem::is_directory(parent, ignored) || ::access(parent.c_str(), W_OK) != 0)
            parent = std::filesystem::temp_directory_path();
        std::string pattern = (parent / "ozmi-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(scratch_folder(), error);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Entries the code under test writes go nowhere: millions of inputs would otherwise fill a log file, and writing
// it would dominate the time per input.
inline void quiet_logging() {
    static const bool done = [] {
        class Discard : public LogSink {
        public:
            bool write(std::string_view) override { return true; }
        };
        LogPlacement placement = LogPlacement::current();
        placement.development_run = true;
        placement.source_folder = scratch_folder();
        initialize_logging("app_log.txt", placement);
        FileLogger::replace_sink(std::make_unique<Discard>());
        return true;
    }();
    (void)done;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into exactly {count} parts; missing parts are empty, and the last part keeps any
// further NULs. Seeds stay readable text with a NUL between the parts.
inline std::vector<std::string> split_parts(std::string_view input, std::size_t count) {
    std::vector<std::string> parts;
    while (parts.size() + 1 < count) {
        const auto cut = input.find('\0');
        parts.emplace_back(input.substr(0, cut));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    parts.emplace_back(input);
    return parts;
}

// A zone with daylight saving time, given as a rule so that no zone database is needed and runs repeat. For
// LLVMFuzzerInitialize, before any local time is read.
inline void use_daylight_saving_zone() {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
}

// A clock reading anywhere in the clock's range but its last second at either end, where rounding to the second
// has no result; the program is only ever given the clock's own readings, centuries away from both.
inline std::chrono::system_clock::time_point consume_time_point(FuzzedDataProvider& input) {
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() - 1'000'000'000;
    return std::chrono::system_clock::time_point{
        std::chrono::system_clock::duration(input.ConsumeIntegralInRange<std::int64_t>(-LIMIT, LIMIT))};
}

} // namespace ozmi::fuzz
