/*
 * Derives from the environment what a Wayland session means for Ozmi's windows: whether a notice
 * is due, and whether Qt should be pointed at X11.
 */
#include "app/desktop_session.h"

namespace ozmi {

std::string x11_reach_notice(const EnvironmentLookup& environment) {
    const DesktopSession session = desktop_session(environment);
    // A prefix test, so "wayland-egl" counts as well; an unset variable reads as empty and does
    // not.
    const bool drawn_on_wayland = environment("QT_QPA_PLATFORM").value_or("").starts_with("wayland");
    if (!session.wayland || (session.x11_display && !drawn_on_wayland))
        return {};
    return "This is a Wayland session without X11 access: Ozmi's window is drawn by the compositor, which decides "
           "where it goes and whether it stays on top, and its hotkeys work only through the desktop's shortcuts "
           "portal (or bind ozmi --toggle-listening, --toggle-window and --quit in the compositor).";
}

std::optional<std::string> qt_platform_for_session(const EnvironmentLookup& environment) {
    const DesktopSession session = desktop_session(environment);
    // A variable that is set but empty counts as no choice made.
    if (!session.wayland || !session.x11_display || !environment("QT_QPA_PLATFORM").value_or("").empty())
        return std::nullopt;
    return "xcb";
}

} // namespace ozmi
