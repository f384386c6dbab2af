#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// Synthesized input could not be delivered (no display, no input extension). The fail-safe throws
// FailsafeTriggered (platform/failsafe.h) instead.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keystrokes and wheel turns into whichever window has the focus. Every action checks the fail-safe first and
// throws FailsafeTriggered without doing anything when it is triggered.
class InputSynthesizer {
public:
    virtual ~InputSynthesizer() = default;

    // Presses and releases one key: "enter", "space", "tab", "ctrl", "shift", "alt" or a single character.
    virtual void press_key(std::string_view key) = 0;

    // Presses {keys} in order and releases them in the reverse order ({"ctrl", "c"} copies).
    virtual void key_combination(const std::vector<std::string>& keys) = 0;

    // Types the characters of the UTF-8 text {text}, whatever the keyboard layout has keys for.
    virtual void type_text(std::string_view text) = 0;

    // Turns the wheel at the pointer: positive {amount} upwards, negative downwards, 120 units a notch.
    virtual void scroll_wheel(int amount) = 0;
};

// The back-end of the running desktop. It connects on first use, so making it never fails; an action throws
// InputError when the desktop cannot take synthesized input.
std::unique_ptr<InputSynthesizer> make_platform_input_synthesizer();

// Wheel units in one notch; platforms whose wheel moves only in whole clicks turn the units into clicks.
constexpr int WHEEL_UNITS_PER_NOTCH = 120;

// The whole clicks for {amount} units: rounded to the nearest click, at least one for any non-zero amount.
int wheel_clicks(int amount);

} // namespace ozmi
