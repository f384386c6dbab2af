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

// The operating system's name in lower case: "windows", "linux", "darwin" or whatever else the system says.
std::string current_os_name();

// Looks up one environment variable; an empty optional when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Whether the desktop session is a Wayland one (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"), whatever
// Qt draws on.
inline bool is_wayland_session(const EnvironmentLookup& environment) {
    return !environment("WAYLAND_DISPLAY").value_or("").empty() ||
           environment("XDG_SESSION_TYPE").value_or("") == "wayland";
}

// The value of the environment variable {name}, in UTF-8 on every system (Windows keeps the environment in
// UTF-16, and the narrow C functions would give it in the ANSI code page); none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

} // namespace ozmi
