/*
 * Takes the system's name from uname and lowers its ASCII letters, so "Linux" becomes "linux"; if
 * uname fails the name is empty.
 */
#include "platform/os_name.h"

#include <algorithm>
#include <sys/utsname.h>

namespace ozmi {

std::string current_os_name() {
    utsname names{};
    if (uname(&names) != 0)
        return {};
    std::string name = names.sysname;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return name;
}

} // namespace ozmi
