#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ozmi {

// The operating systems whose rules (folders, file names, tools) the program knows.
enum class OsFamily { Windows, Darwin, Linux };

// The system this program was built for. Code that must follow another system's rules, such as a test of them,
// takes an OsFamily instead of asking.
constexpr OsFamily current_os() {
#if defined(_WIN32)
    return OsFamily::Windows;
#elif defined(__APPLE__)
    return OsFamily::Darwin;
#else
    return OsFamily::Linux;
#endif
}

// Looks up one environment variable; an empty optional when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Which desktop session this process runs in, as its environment says. {wayland}: WAYLAND_DISPLAY is set, or
// XDG_SESSION_TYPE is "wayland", whatever Qt draws on. {x11_display}: DISPLAY names an X server, which in a
// Wayland session is XWayland. Every choice that depends on the session asks this one function.
struct DesktopSession {
    bool wayland = false;
    bool x11_display = false;
};
DesktopSession desktop_session(const EnvironmentLookup& environment);

// The value of the environment variable {name}, in UTF-8 on every system (Windows keeps the environment in
// UTF-16, and the narrow C functions would give it in the ANSI code page); none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

} // namespace ozmi
