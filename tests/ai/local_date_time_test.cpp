#include "ai/local_date_time.h"
#include "ai_test_support.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace ozmi::test {
namespace {

using namespace std::chrono_literals;

TEST(LocalDateTime, TimeTextsRoundTripAndRejectOtherForms) {
    EXPECT_EQ(time_text(parse_time_text("2024-02-29 23:05:09")), "2024-02-29 23:05:09");
    for (const char* bad : {"", "2025-02-30 00:00:00", "2025-03-04 24:00:00", "2025-03-04 12:60:00",
                            "2025-03-04T12:00:00", "2025-3-4 12:00:00", "2025-03-04 12:00:00.5", "2025-03-04 12:00"}) {
        EXPECT_THROW(parse_time_text(bad), std::invalid_argument) << bad;
    }
}

TEST(LocalDateTime, AddDaysCrossesMonthsYearsAndLeapDays) {
    EXPECT_EQ(time_text(add_days(reading(2025, 3, 1, 21), -1)), "2025-02-28 21:00:00");
    EXPECT_EQ(time_text(add_days(reading(2024, 3, 1, 21), -1)), "2024-02-29 21:00:00");
    EXPECT_EQ(time_text(add_days(reading(2024, 12, 31, 0), 1)), "2025-01-01 00:00:00");
}

TEST(LocalDateTime, TwelveHourTextsAreEnglishWhateverTheLocale) {
    const struct {
        int hour;
        int minute;
        const char* text;
    } cases[] = {{0, 0, "12:00 AM"},  {3, 0, "03:00 AM"},  {11, 59, "11:59 AM"},
                 {12, 0, "12:00 PM"}, {15, 5, "03:05 PM"}, {23, 59, "11:59 PM"}};
    for (const auto& c : cases)
        EXPECT_EQ(clock_text_12h(c.hour, c.minute), c.text) << c.hour << ":" << c.minute;
    EXPECT_EQ(long_date_text(reading(2025, 3, 4, 15)), "03:00 PM on March 04, 2025");
    EXPECT_EQ(long_date_text(reading(2025, 12, 25, 0)), "12:00 AM on December 25, 2025");
}

TEST(LocalDateTime, InstantsOnDaylightSavingDays) {
    TimeZone zone(CENTRAL_EUROPE);
    // Spring: 02:00 jumps to 03:00, so the three hours from midnight to 03:00 last two.
    EXPECT_EQ(to_instant(reading(2025, 3, 30, 3)) - to_instant(reading(2025, 3, 30, 0)), 2h);
    // A reading inside the skipped hour lands after the jump.
    EXPECT_EQ(time_text(to_local(to_instant(reading(2025, 3, 30, 2, 30)))), "2025-03-30 03:30:00");
    // Autumn: 02:00 to 02:59 shows twice; the first showing is chosen, and midnight to 03:00 lasts four hours.
    EXPECT_EQ(to_instant(reading(2025, 10, 26, 3)) - to_instant(reading(2025, 10, 26, 2, 30)), 90min);
    EXPECT_EQ(to_instant(reading(2025, 10, 26, 3)) - to_instant(reading(2025, 10, 26, 0)), 4h);
}

TEST(LocalDateTime, MidnightThatNeverShows) {
    TimeZone zone(MIDNIGHT_JUMP);
    const auto midnight = to_instant(reading(2025, 9, 7, 0));
    EXPECT_EQ(time_text(to_local(midnight)), "2025-09-07 01:00:00");
    EXPECT_EQ(midnight - to_instant(reading(2025, 9, 6, 23)), 1h);
}

// A ledger text can name any year; one beyond the system clock's range is refused like a reading without an instant.
TEST(LocalDateTime, ReadingsBeyondTheClocksRangeHaveNoInstant) {
    TimeZone zone(CENTRAL_EUROPE);
    for (const int year : {1, 1600, 2300, 4368, 9999})
        EXPECT_THROW(to_instant(reading(year, 4, 29, 23, 0, 13)), std::invalid_argument) << year;
    EXPECT_EQ(time_text(to_local(to_instant(reading(2250, 4, 29, 23, 0, 13)))), "2250-04-29 23:00:13");
}

} // namespace
} // namespace ozmi::test
