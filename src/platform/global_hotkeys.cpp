#include "platform/global_hotkeys.h"

#include <cctype>

namespace ozmi {

std::string KeyCombination::text() const {
    std::string result;
    if (ctrl)
        result += "Ctrl+";
    if (alt)
        result += "Alt+";
    if (shift)
        result += "Shift+";
    result += static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
    return result;
}

std::string command_line_route_hint() {
    return "Bind the commands ozmi --toggle-listening, ozmi --toggle-window and ozmi --quit to keys in the "
           "desktop's keyboard settings instead (the README shows how).";
}

HotkeyBackend choose_hotkey_backend(const HotkeyOffer& offer) {
    if (offer.wayland_session && offer.portal)
        return HotkeyBackend::portal;
    return offer.x11_connection ? HotkeyBackend::x11 : HotkeyBackend::none;
}

} // namespace ozmi
