/*
 * Reads the session from the environment lookup it is given: one function words a start-up notice,
 * the other picks a Qt platform for the caller to apply.
 */
#include "app/desktop_session.h"

namespace ozmi {

std::string x11_reach_notice(const EnvironmentLookup& environment) {
    const auto value = [&](const char* name) { return environment(name).value_or(""); };
    const bool wayland_session = is_wayland_session(environment);
    const bool drawn_on_wayland = value("QT_QPA_PLATFORM").starts_with("wayland");
    // Silent when DISPLAY is set and Qt is not told to use Wayland; by its prefix, "wayland-egl"
    // counts as Wayland too.
    if (!wayland_session || (!value("DISPLAY").empty() && !drawn_on_wayland))
        return {};
    return "This is a Wayland session without X11 access: Ozmi's window is drawn by the compositor, which decides "
           "where it goes and whether it stays on top, and its hotkeys work only through the desktop's shortcuts "
           "portal (or bind ozmi --toggle-listening, --toggle-window and --quit in the compositor).";
}

std::optional<std::string> qt_platform_for_session(const EnvironmentLookup& environment) {
    const auto value = [&](const char* name) { return environment(name).value_or(""); };
    // An unset variable counts as an empty one; any platform the user has set is kept.
    if (!is_wayland_session(environment) || value("DISPLAY").empty() || !value("QT_QPA_PLATFORM").empty())
        return std::nullopt;
    return "xcb";
}

} // namespace ozmi
