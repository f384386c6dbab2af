#pragma once

#include "base/clock.h"

#include <chrono>
#include <mutex>

namespace ozmi::test {

// A clock that shows what the test sets and moves only when the test moves it. Safe to read from any thread.
class SettableClock final : public Clock {
public:
    explicit SettableClock(std::chrono::system_clock::time_point when = std::chrono::system_clock::now())
        : when_(when) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return when_;
    }

    void set(std::chrono::system_clock::time_point when) {
        std::lock_guard lock(mutex_);
        when_ = when;
    }

    template <typename Duration> void advance(Duration by) {
        std::lock_guard lock(mutex_);
        when_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point when_;
};

} // namespace ozmi::test
