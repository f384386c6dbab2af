#include "base/clock.h"

namespace ozmi {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

    // A wait for the time left rather than until a wall-clock time: a clock set back or forward meanwhile does not
    // stretch or cut it.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    std::chrono::system_clock::time_point deadline, const std::function<bool()>& stop) const override {
        return wake.wait_for(lock, deadline - now(), stop);
    }
};

} // namespace

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::chrono::system_clock::time_point deadline, const std::function<bool()>& stop) const {
    constexpr auto LOOK_EVERY = std::chrono::milliseconds(2);
    while (!stop()) {
        if (now() >= deadline)
            return false;
        wake.wait_for(lock, LOOK_EVERY);
    }
    return true;
}

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

} // namespace ozmi
