#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ozmi {

// The wall clock, behind an interface so that schedules, ages, stored times and waits can be tested without
// waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;

    // Waits, with {lock} held on entry and on return, until this clock shows {deadline} or {stop} answers true
    // after a wake of {wake}. True when stopped. The system clock waits for the time itself; any other clock is
    // looked at every few milliseconds, so that one a test moves by hand is followed without real waiting.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::chrono::system_clock::time_point deadline, const std::function<bool()>& stop) const;

    // The machine's clock; lives for the whole process.
    static const Clock& system();
};

} // namespace ozmi
