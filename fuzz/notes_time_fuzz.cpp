// The notes window's reading of stored time texts: a task's creation time, its time-of-day and age badges and a
// dictation card's time, for any text the store may hold.
//
// Input: eight bytes of the instant the age is measured at, then the stored text.

#include "fuzz_support.h"
#include "ui/notes/notes_text.h"

#include <chrono>
#include <fuzzer/FuzzedDataProvider.h>

using namespace ozmi;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_daylight_saving_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto now = fuzz::consume_time_point(input);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));

    // Seconds up to 61 are read, as time readers commonly accept leap seconds.
    if (const auto read = read_created_at(text)) {
        if (read->month < 1 || read->month > 12 || read->day < 1 || read->day > 31 || read->hour < 0 ||
            read->hour > 23 || read->minute < 0 || read->minute > 59 || read->second < 0 || read->second > 61)
            std::abort();
    }
    // "hh:mm AM": the badge has one width whatever the text.
    const QString badge = format_time_from_datetime(text);
    if (badge.size() != 8 || !(badge.endsWith(QLatin1String(" AM")) || badge.endsWith(QLatin1String(" PM"))))
        std::abort();
    if (get_duration_from_created_at(text, now).isEmpty())
        std::abort();
    (void)record_time_of_day(text);
    if (applications_badge_text(text).size() > 18)
        std::abort();
    (void)shorten_words(text, 25);
    return 0;
}
