#pragma once

#include "base/settings.h"

#include <string>

namespace ozmi {

// Typing and the global hotkeys go through X11. The one line Ozmi says at start-up in a Wayland session where it
// has no X11 display to reach (no DISPLAY, or Qt told to draw on Wayland itself); empty anywhere else.
std::string x11_reach_notice(const EnvironmentLookup& environment);

} // namespace ozmi
