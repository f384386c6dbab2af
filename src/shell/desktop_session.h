#pragma once

#include "shell/settings.h"

#include <string>

namespace ozmi {

// Whether the desktop session is a Wayland one (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"), whatever
// Qt draws on.
bool is_wayland_session(const EnvironmentLookup& environment);

// Typing and the global hotkeys go through X11. The one line Ozmi says at start-up in a Wayland session where it
// has no X11 display to reach (no DISPLAY, or Qt told to draw on Wayland itself); empty anywhere else.
std::string x11_reach_notice(const EnvironmentLookup& environment);

} // namespace ozmi
