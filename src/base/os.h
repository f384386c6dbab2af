#pragma once

#include <string>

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

} // namespace ozmi
