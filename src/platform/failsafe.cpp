/*
 * Holds one process-wide switch, off at start and never turned off again here, and while it is on
 * turns a pointer in a screen corner into an exception.
 */
#include "platform/failsafe.h"

#include <atomic>

namespace ozmi {

namespace {
std::atomic<bool> failsafe_on{false};
}

void enable_input_failsafe() {
    failsafe_on.store(true);
}

bool input_failsafe_enabled() {
    return failsafe_on.load();
}

FailsafeTriggered::FailsafeTriggered()
    : std::runtime_error("Fail-safe triggered: the mouse pointer is in a corner of the screen. Move the pointer "
                         "away from the corner to allow synthesized keystrokes and scrolling again.") {}

bool in_failsafe_corner(int x, int y, int width, int height) {
    // Positions beyond an edge count as on it. At 1920 by 1080, (1919, 0) is a corner and (1919,
    // 500) is not.
    const bool left_or_right = x <= 0 || x >= width - 1;
    const bool top_or_bottom = y <= 0 || y >= height - 1;
    return left_or_right && top_or_bottom;
}

void check_input_failsafe(int x, int y, int width, int height) {
    if (input_failsafe_enabled() && in_failsafe_corner(x, y, width, height))
        throw FailsafeTriggered();
}

} // namespace ozmi
