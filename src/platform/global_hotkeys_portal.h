#pragma once

#include "platform/global_hotkeys.h"

#include <functional>
#include <memory>
#include <string>

namespace ozmi {

struct PortalHotkeyParts {
    // The session bus when empty.
    std::string bus_address;
    // Where the desktop's answer goes, one line each time it answers; it may be called from any thread.
    std::function<void(const std::string& line)> report;
};

// Whether the desktop portal offers global shortcuts (KDE Plasma, recent GNOME).
bool global_shortcuts_portal_offered(const std::string& bus_address = {});

// Global hotkeys through the desktop portal's global-shortcuts interface. The combinations added in one turn of
// the event loop are bound together in one session, with Ozmi's descriptions, and the desktop may show the user
// a dialog for them; so add_hotkey never throws, and the desktop's answer, a refusal included, goes to
// {report} once. An activation runs its action on the GUI thread, from the event loop.
std::unique_ptr<GlobalHotkeys> make_portal_global_hotkeys(PortalHotkeyParts parts);

} // namespace ozmi
