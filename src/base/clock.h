#pragma once

#include <chrono>

namespace ozmi {

// The wall clock, behind an interface so that schedules, ages and stored times can be tested without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;

    // The machine's clock; lives for the whole process.
    static const Clock& system();
};

} // namespace ozmi
