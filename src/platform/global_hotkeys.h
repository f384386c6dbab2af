#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace ozmi {

// A combination could not be registered: another program holds it, or the desktop has no global hotkeys.
class HotkeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key with modifiers; {key} is a lower-case letter or digit.
struct KeyCombination {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    char key = 0;

    // "Ctrl+Alt+S".
    std::string text() const;
};

// System-wide key combinations. Make, use and destroy on the GUI thread; needs the application object.
class GlobalHotkeys {
public:
    virtual ~GlobalHotkeys() = default;

    // Registers {combination} for the whole desktop: {action} runs on the GUI thread, from the event loop, each
    // time the combination is released, and the keystroke never reaches the focused application. Throws
    // HotkeyError when it cannot; combinations registered earlier stay registered.
    virtual void add_hotkey(const KeyCombination& combination, std::function<void()> action) = 0;

    // Releases every registration. Never throws.
    virtual void remove_all_hotkeys() = 0;
};

// The hotkeys of Windows, registered on a message-only window; where that window cannot be made, every
// registration throws HotkeyError saying so. Built on Windows only.
std::unique_ptr<GlobalHotkeys> make_win32_global_hotkeys();

// What Ozmi says where it has no global hotkeys: the command-line route to bind in the desktop instead.
std::string command_line_route_hint();

// Which back-end binds the hotkeys in a Linux session that offers {offer}. In a Wayland session X11 grabs see keys
// only while an X11 window has the focus, so the desktop's shortcuts portal comes first there; elsewhere, or
// without the portal, X11 grabs where Qt draws on X11; none when neither is at hand.
enum class HotkeyBackend { portal, x11, none };
struct HotkeyOffer {
    bool wayland_session = false;
    bool portal = false;
    // Qt draws on X11 and has a connection to the server.
    bool x11_connection = false;
};
HotkeyBackend choose_hotkey_backend(const HotkeyOffer& offer);

} // namespace ozmi
