#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// {text} without the characters that would reach the focused program as commands rather than text: the C0
// controls other than tab, line feed and carriage return, DEL and the C1 controls. A terminal reads a typed
// U+0003 as Ctrl+C. Bytes that are not valid UTF-8 are kept as they are.
std::string typeable_text(std::string_view text);
std::u32string typeable_text(std::u32string_view code_points);

// Keystrokes and wheel turns into whichever window has the focus. Every action checks the fail-safe first and
// throws FailsafeTriggered without doing anything when it is triggered.
class InputSynthesizer {
public:
    virtual ~InputSynthesizer() = default;

    // Presses and releases one key: "enter", "space", "tab", "ctrl", "shift", "alt" or a single character.
    virtual void press_key(std::string_view key) = 0;

    // Presses {keys} in order and releases them in the reverse order ({"ctrl", "c"} copies).
    virtual void key_combination(const std::vector<std::string>& keys) = 0;

    // Types the characters {code_points} exactly, whatever the keyboard layout has keys for and whatever its locks
    // and active layout are. Control characters other than tab and line ends are dropped first (typeable_text).
    void type_text(std::u32string_view code_points) { type_typeable_text(typeable_text(code_points)); }

    // The same for characters that typeable_text has already cleared, as the engine's words are, so that they are
    // neither decoded nor filtered again: each is typed as it is.
    virtual void type_typeable_text(std::u32string_view code_points) = 0;

    // Says that {code_points}, cleared by typeable_text, are about to be typed, in pieces, through
    // type_typeable_text and press_key. A back-end that has to change the keyboard mapping for characters its
    // layout lacks makes that one change for the whole text here rather than one for each piece. Typing works
    // without it, only with more changes.
    virtual void prepare_text(std::u32string_view code_points) { (void)code_points; }

    // Turns the wheel at the pointer: positive {amount} upwards, negative downwards, 120 units a notch.
    virtual void scroll_wheel(int amount) = 0;

    // The modifier keys held down on the keyboard right now ("Shift", "Ctrl", "Alt", "Super", "AltGr"), which
    // would combine with whatever is typed; empty when none is. Throws InputError like the actions.
    virtual std::vector<std::string> held_modifiers() = 0;

    // Returns once the desktop has handled every action sent so far, so that whatever watches the input has seen
    // them all. A back-end whose actions are handled before they return has nothing to wait for.
    virtual void wait_until_delivered() {}

    // The window that has the keyboard focus right now, as a number that stays the same while that window keeps
    // the focus and differs for any other window; 0 when no window has it. None when the platform cannot tell,
    // which is what this default says. Throws InputError like the actions.
    virtual std::optional<std::uint64_t> focused_window() { return std::nullopt; }
};

// Where a back-end that the desktop must grant keeps that grant between runs: the remote-desktop portal's restore
// token, so that the user is asked once and not at every start. The layers above the platform know where the
// program keeps such things; without one, the user is asked at every start.
struct RestoreTokenStore {
    std::function<std::string()> load;
    std::function<void(const std::string& token)> save;
};

// The Windows back-end, through SendInput; it needs no grant of the desktop. Built on Windows only.
std::unique_ptr<InputSynthesizer> make_win32_input_synthesizer();

// Keysyms, which X11, xkbcommon and the desktop portal number alike.
// The keysym that types {code_point}: a Latin-1 character's own value, the Unicode keysym of any other, and the
// keys' own for line ends and tab.
std::uint32_t keysym_for_code_point(char32_t code_point);
// The keysym of a key the engine names by word ("enter", "space", "ctrl", ...); none for any other name.
std::optional<std::uint32_t> keysym_of_named_key(std::string_view name);

// Which back-end types in a session that offers {offer}. Outside Wayland, XTest (which reports a missing display
// itself). In a Wayland session the virtual keyboard, else the RemoteDesktop portal, else XTest for the XWayland
// windows; none when nothing reaches the focused window.
enum class InputBackend { virtual_keyboard, portal, xtest, none };
struct InputOffer {
    bool wayland_session = false;
    bool virtual_keyboard = false;
    bool portal = false;
    bool x_display = false;
};
InputBackend choose_input_backend(const InputOffer& offer);

// A back-end for a session where nothing can type: its first action throws InputError with {explanation}, which
// says what is missing and what the user can do; later actions do nothing, so that the explanation is given once.
std::unique_ptr<InputSynthesizer> make_unavailable_input_synthesizer(std::string explanation);

// Wheel units in one notch; platforms whose wheel moves only in whole clicks turn the units into clicks.
constexpr int WHEEL_UNITS_PER_NOTCH = 120;

// The whole clicks for {amount} units: rounded to the nearest click, at least one for any non-zero amount.
int wheel_clicks(int amount);

} // namespace ozmi
