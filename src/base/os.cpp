/*
 * Derives both session flags through the caller's lookup, counting an unset variable as empty; the
 * two can be true together.
 */
#include "base/os.h"

namespace ozmi {

DesktopSession desktop_session(const EnvironmentLookup& environment) {
    const auto value = [&](const char* name) { return environment(name).value_or(""); };
    DesktopSession session;
    session.wayland = !value("WAYLAND_DISPLAY").empty() || value("XDG_SESSION_TYPE") == "wayland";
    session.x11_display = !value("DISPLAY").empty();
    return session;
}

} // namespace ozmi
