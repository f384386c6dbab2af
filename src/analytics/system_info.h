#pragma once

#include <string>

namespace ozmi {

// What the operating system says about the machine, for the common block of every usage event.
struct SystemInfo {
    // "Windows", "Linux" or "Darwin".
    std::string os_name;
    std::string os_release;
    // The full version or build text.
    std::string os_version;
    // The architecture name, such as "x86_64".
    std::string machine;
    // The processor's description; empty when the system gives none.
    std::string processor;
    // The libraries the program runs on, with their versions.
    std::string runtime_version;
};

// Read afresh on every call; a field the system does not answer is left empty.
SystemInfo current_system_info();

} // namespace ozmi
