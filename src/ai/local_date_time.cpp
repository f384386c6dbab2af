/*
 * Converts between system clock instants and readings of the local wall clock, and writes and
 * reads those readings as text. Both directions pass through std::tm, with the C library applying
 * the rules of the local time zone. The way back to an instant is checked by converting each
 * answer forward again and comparing the fields. Day arithmetic, ordering and the text forms work
 * on the calendar fields alone and never consult the time zone.
 */
#include "ai/local_date_time.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ozmi {

namespace {

using std::chrono::system_clock;

// std::tm counts years from 1900 and months from 0, so 2025-03-05 becomes tm_year 125, tm_mon 2
// and tm_mday 5. The daylight flag stays 0 here; to_instant sets it before each use.
std::tm to_tm(const LocalDateTime& reading) {
    std::tm fields{};
    fields.tm_year = static_cast<int>(reading.date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(reading.date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(reading.date.day()));
    fields.tm_hour = reading.hour;
    fields.tm_min = reading.minute;
    fields.tm_sec = reading.second;
    return fields;
}

// The daylight flag is dropped, so both showings of a repeated hour give equal readings.
// to_instant depends on this when it compares.
LocalDateTime from_tm(const std::tm& fields) {
    LocalDateTime reading;
    reading.date = std::chrono::year_month_day{std::chrono::year{fields.tm_year + 1900},
                                               std::chrono::month{static_cast<unsigned>(fields.tm_mon + 1)},
                                               std::chrono::day{static_cast<unsigned>(fields.tm_mday)}};
    reading.hour = fields.tm_hour;
    reading.minute = fields.tm_min;
    reading.second = fields.tm_sec;
    return reading;
}

LocalDateTime local_reading_of(std::time_t when) {
    std::tm fields{};
    localtime_r(&when, &fields);
    return from_tm(fields);
}

// Gives -1 at the first character that is not a digit, so signs and blanks are refused too. The
// caller must make sure that {from} + {count} lies within the text.
int digits(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string two_digits(int value) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02d", value);
    return text.data();
}

constexpr std::array<const char*, 12> MONTH_NAMES = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};

} // namespace

// The first unit that differs decides, from the day down: 2025-03-05 23:59:59 comes before
// 2025-03-06 00:00:00 because the day counts differ before the hours are looked at.
std::strong_ordering LocalDateTime::operator<=>(const LocalDateTime& other) const {
    const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
    const auto other_days = std::chrono::sys_days{other.date}.time_since_epoch().count();
    if (const auto order = days <=> other_days; order != 0)
        return order;
    if (const auto order = hour <=> other.hour; order != 0)
        return order;
    if (const auto order = minute <=> other.minute; order != 0)
        return order;
    return second <=> other.second;
}

LocalDateTime to_local(system_clock::time_point when) {
    // floor rounds towards the past on both sides of 1970: half a second before the epoch becomes
    // -1, where a plain duration_cast would give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    return local_reading_of(system_clock::to_time_t(system_clock::time_point{seconds}));
}

system_clock::time_point to_instant(const LocalDateTime& reading) {
    // mktime alone guesses at readings around a change of offset; asking under both settings of the daylight flag
    // and keeping the answers that read back as the same fields tells the cases apart.
    std::vector<std::time_t> candidates;
    // Instants that read back as {reading}. If the clock jumps from 02:00 to 03:00, 02:30 has
    // none: its candidates read 01:30 and 03:30, and the later is taken. If 01:30 is shown twice,
    // both showings land here and the earlier is taken. The same instant may be entered more than
    // once, which changes neither minimum nor maximum.
    std::vector<std::time_t> exact;
    for (const int daylight : {-1, 0, 1}) {
        // mktime rewrites the fields it is given, so each round needs a fresh copy.
        std::tm fields = to_tm(reading);
        // -1 leaves the choice to the library, 0 claims standard time and 1 claims daylight saving
        // time. A wrong claim shifts the result, which then fails the comparison below.
        fields.tm_isdst = daylight;
        const std::time_t when = std::mktime(&fields);
        if (when == static_cast<std::time_t>(-1))
            continue;
        // The system clock spans about 292 years either side of 1970; a reading beyond (a ledger text from the year
        // 4368, say) has no instant it can hold, and converting it anyway would overflow.
        constexpr auto CLOCK_SECONDS =
            std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
        if (when > CLOCK_SECONDS || when < -CLOCK_SECONDS)
            continue;
        candidates.push_back(when);
        if (local_reading_of(when) == reading)
            exact.push_back(when);
    }
    if (candidates.empty())
        throw std::invalid_argument("local time " + time_text(reading) + " has no instant");
    // A reading shown twice: the first showing. A skipped reading: taken with the offset in force before the jump,
    // which places it after the jump rather than before.
    const std::time_t chosen = exact.empty() ? *std::max_element(candidates.begin(), candidates.end())
                                             : *std::min_element(exact.begin(), exact.end());
    return system_clock::from_time_t(chosen);
}

LocalDateTime add_days(const LocalDateTime& reading, int days) {
    LocalDateTime moved = reading;
    // Going through a day count carries over month and year ends: 2025-01-31 plus 1 is 2025-02-01,
    // and 2024-03-01 minus 1 is 2024-02-29. The time fields stay, so the two instants can lie 23
    // or 25 hours apart where the clock changes.
    moved.date = std::chrono::year_month_day{std::chrono::sys_days{reading.date} + std::chrono::days{days}};
    return moved;
}

// Zero padding gives years 0 to 9999 the fixed 19 characters that parse_time_text demands.
std::string time_text(const LocalDateTime& reading) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(reading.date.year()),
                  static_cast<unsigned>(reading.date.month()), static_cast<unsigned>(reading.date.day()), reading.hour,
                  reading.minute, reading.second);
    return text.data();
}

LocalDateTime parse_time_text(std::string_view text) {
    const auto fail = [&]() -> LocalDateTime {
        throw std::invalid_argument("time text '" + std::string(text) +
                                    "' does not match the form YYYY-MM-DD HH:MM:SS");
    };
    // The length is tested first, so the indexing here and in digits stays inside the text.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return fail();
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    LocalDateTime reading;
    reading.hour = digits(text, 11, 2);
    reading.minute = digits(text, 14, 2);
    reading.second = digits(text, 17, 2);
    // A -1 from digits has to be caught before the casts below, which would turn it into a huge
    // unsigned month or day.
    if (year < 0 || month < 0 || day < 0 || reading.hour < 0 || reading.minute < 0 || reading.second < 0)
        return fail();
    reading.date =
        std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                    std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years: 2024-02-29 passes and 2025-02-29 does not. A second
    // of 60 is refused as well.
    if (!reading.date.ok() || reading.hour > 23 || reading.minute > 59 || reading.second > 59)
        return fail();
    return reading;
}

std::string clock_text_12h(int hour, int minute) {
    // Hours 0 and 12 both show as 12: 0:05 gives "12:05 AM", 12:05 gives "12:05 PM" and 15:00
    // gives "03:00 PM".
    const int twelve_hour = hour % 12 == 0 ? 12 : hour % 12;
    return two_digits(twelve_hour) + ":" + two_digits(minute) + (hour < 12 ? " AM" : " PM");
}

std::string long_date_text(const LocalDateTime& reading) {
    // The month must be 1 to 12. For a default reading, whose month is 0, at() throws
    // std::out_of_range.
    const unsigned month = static_cast<unsigned>(reading.date.month());
    return clock_text_12h(reading.hour, reading.minute) + " on " + MONTH_NAMES.at(month - 1) + " " +
           two_digits(static_cast<int>(static_cast<unsigned>(reading.date.day()))) + ", " +
           std::to_string(static_cast<int>(reading.date.year()));
}

} // namespace ozmi
