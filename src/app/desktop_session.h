#pragma once

#include "base/settings.h"

#include <optional>
#include <string>

namespace ozmi {

// The one line Ozmi says at start-up in a Wayland session where it has no X11 display to reach (no DISPLAY, or Qt
// told to draw on Wayland itself): its window is then the compositor's to place, and X11 hotkeys are dead; empty
// anywhere else.
std::string x11_reach_notice(const EnvironmentLookup& environment);

// The Qt platform Ozmi's windows are drawn on when the user has not chosen one: "xcb" in a Wayland session that
// has XWayland, since Wayland lets no ordinary window stay on top or refuse the focus; none otherwise.
std::optional<std::string> qt_platform_for_session(const EnvironmentLookup& environment);

} // namespace ozmi
