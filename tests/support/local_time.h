#pragma once

#include <chrono>
#include <ctime>

namespace ozmi::test {

// Built from local wall-clock fields so that the expected texts hold in whatever time zone the tests run.
inline std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour = 12, int minute = 0,
                                                        int second = 0, int microseconds = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::microseconds(microseconds);
}

} // namespace ozmi::test
