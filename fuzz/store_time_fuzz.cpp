// Time texts as the store writes them and as the schedule reads them back from the run ledger: a stored text must
// read back as the instant it was written for, and any text at all must either read or be refused.
//
// Input: eight bytes of an instant in nanoseconds, a day count, then a time text.

#include "ai/local_date_time.h"
#include "fuzz_support.h"
#include "store/database.h"

#include <chrono>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdexcept>

using namespace ozmi;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_daylight_saving_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto when = fuzz::consume_time_point(input);
    const int days = input.ConsumeIntegralInRange<int>(-400, 400);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::string seconds_text = local_time_text_seconds(when);
    const std::string micro_text = local_time_text_micro(when);
    if (!micro_text.starts_with(seconds_text) || (micro_text.size() != 19 && micro_text.size() != 26))
        std::abort();
    // The schedule reads what the store wrote.
    const LocalDateTime stored = parse_time_text(seconds_text);
    if (time_text(stored) != seconds_text || stored != to_local(when))
        std::abort();

    try {
        const LocalDateTime reading = parse_time_text(text);
        if (time_text(reading) != text)
            std::abort();
        (void)long_date_text(reading);
        (void)clock_text_12h(reading.hour, reading.minute);
        const LocalDateTime moved = add_days(reading, days);
        if (!moved.date.ok())
            std::abort();
        (void)time_text(moved);
        (void)to_instant(reading);
    } catch (const std::invalid_argument&) {
        // The refusal the schedule expects for a text of another form or a reading without an instant.
    }
    return 0;
}
