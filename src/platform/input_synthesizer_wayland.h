#pragma once

#include "platform/input_synthesizer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ozmi {

// Typing through the compositor's virtual keyboard (zwp_virtual_keyboard_v1). It connects on first use; an action
// throws InputError when the compositor cannot be reached or offers no virtual keyboard. It turns the wheel
// through the compositor's virtual pointer (scroll_wheel throws InputError where there is none). It cannot read
// the user's own keys (held_modifiers is always empty) or tell the focused window.
class WaylandKeyboardInput : public InputSynthesizer {
public:
    // How many keymaps have gone to the compositor so far.
    virtual std::size_t keymap_uploads() const = 0;
};

std::unique_ptr<WaylandKeyboardInput> make_wayland_input_synthesizer();

// Whether the session's compositor answers and offers a seat and the virtual keyboard.
bool wayland_offers_virtual_keyboard();

// The keymap text, in xkb's text form, with one key per keysym of {keysyms}, in order, from keycode 9; the
// modifier keysyms among them act as their modifiers.
std::string wayland_keymap_text(const std::vector<std::uint32_t>& keysyms);

// How many characters a keymap holds besides the keys it always carries.
std::size_t wayland_keymap_capacity();

} // namespace ozmi
