#pragma once

#include <stdexcept>

namespace ozmi {

// The fail-safe of synthesized input: once on, every synthesized key press, typed text, key combination or
// scroll fails while the pointer rests in a corner of the screen, so that a user can always stop a runaway.
void enable_input_failsafe();
bool input_failsafe_enabled();

// What a synthesized action throws when the fail-safe stops it.
class FailsafeTriggered : public std::runtime_error {
public:
    FailsafeTriggered();
};

// Whether ({x}, {y}) is one of the four corner pixels of a screen of {width} by {height}.
bool in_failsafe_corner(int x, int y, int width, int height);

// Throws FailsafeTriggered when the fail-safe is on and the pointer at ({x}, {y}) is in a corner.
void check_input_failsafe(int x, int y, int width, int height);

} // namespace ozmi
