#pragma once

#include <atomic>
#include <cstdint>

namespace ozmi {

// An atomic on/off flag that also counts how often it was switched off, so that a reader can tell that it was off
// for a while even when it is on again at both of its looks.
class SwitchedFlag {
public:
    SwitchedFlag& operator=(bool on) {
        store(on);
        return *this;
    }
    operator bool() const { return on_.load(); }
    bool load() const { return on_.load(); }
    // The count goes up before the flag goes down, so whoever sees it down also sees the new count.
    void store(bool on) {
        if (!on)
            ++times_off_;
        on_.store(on);
    }
    std::uint64_t times_switched_off() const { return times_off_.load(); }

private:
    std::atomic<bool> on_{false};
    std::atomic<std::uint64_t> times_off_{0};
};

} // namespace ozmi
