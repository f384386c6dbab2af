#pragma once

#include <string>

namespace ozmi {

// The operating system's name in lower case: "windows", "linux", "darwin" or whatever else the system says.
std::string current_os_name();

} // namespace ozmi
