#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ozmi {

// A reading of the local wall clock as calendar fields, to the second. The schedule works on these fields, not on
// instants, so that a day on which daylight saving time starts or ends still has each of its eight runs once:
// "03:00 of that day" is one reading whatever the clock did at 02:00.
struct LocalDateTime {
    std::chrono::year_month_day date{};
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const LocalDateTime& other) const = default;
    std::strong_ordering operator<=>(const LocalDateTime& other) const;
};

// The local reading of {when}, the fraction of the second dropped.
LocalDateTime to_local(std::chrono::system_clock::time_point when);

// The instant at which the local clock shows {reading}. A reading the clock skips (inside the hour that daylight
// saving time jumps over) gives the first instant after the jump; a reading the clock shows twice gives the first
// of the two.
std::chrono::system_clock::time_point to_instant(const LocalDateTime& reading);

// The same clock reading {days} calendar days later (earlier when negative).
LocalDateTime add_days(const LocalDateTime& reading, int days);

// "YYYY-MM-DD HH:MM:SS".
std::string time_text(const LocalDateTime& reading);

// Reads "YYYY-MM-DD HH:MM:SS"; throws std::invalid_argument naming the text when it has another form or names no
// real date or time.
LocalDateTime parse_time_text(std::string_view text);

// "09:00 AM": the two-digit 12-hour hour, the minute and AM or PM. Spelled out rather than left to strftime,
// whose AM/PM and month names follow the user's locale.
std::string clock_text_12h(int hour, int minute);

// "09:00 AM on March 05, 2025", with the English month name.
std::string long_date_text(const LocalDateTime& reading);

} // namespace ozmi
