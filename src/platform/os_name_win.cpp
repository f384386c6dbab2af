/*
 * Gives a fixed lower-case name without asking the system.
 */
#include "platform/os_name.h"

namespace ozmi {

std::string current_os_name() {
    return "windows";
}

} // namespace ozmi
