#include "app/desktop_session.h"

namespace ozmi {

std::string x11_reach_notice(const EnvironmentLookup& environment) {
    const auto value = [&](const char* name) { return environment(name).value_or(""); };
    const bool wayland_session = is_wayland_session(environment);
    const bool drawn_on_wayland = value("QT_QPA_PLATFORM").starts_with("wayland");
    if (!wayland_session || (!value("DISPLAY").empty() && !drawn_on_wayland))
        return {};
    return "This is a Wayland session without X11 access: Ozmi's typing and hotkeys reach X11 windows only, so "
           "they will not work here (log in to an X11 session, or run Ozmi with DISPLAY set under XWayland).";
}

std::optional<std::string> qt_platform_for_session(const EnvironmentLookup& environment) {
    const auto value = [&](const char* name) { return environment(name).value_or(""); };
    const bool wayland_session = !value("WAYLAND_DISPLAY").empty() || value("XDG_SESSION_TYPE") == "wayland";
    if (!wayland_session || value("DISPLAY").empty() || !value("QT_QPA_PLATFORM").empty())
        return std::nullopt;
    return "xcb";
}

} // namespace ozmi
