#pragma once

#include "platform/global_hotkeys.h"

#include <memory>

namespace ozmi {

// X11 grabs through Qt's connection to the X server; none when Qt does not draw on X11 or has no connection.
std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys();

// Hotkeys where the desktop offers Ozmi none: every registration throws HotkeyError, which names the platform Qt
// draws on and the command-line route to bind in the desktop instead.
std::unique_ptr<GlobalHotkeys> make_unavailable_global_hotkeys();

} // namespace ozmi
