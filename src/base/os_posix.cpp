/*
 * Wraps uname and getenv; a failed uname yields an empty name, while a variable set to an empty
 * text still counts as set.
 */
#include "base/os.h"

#include "base/text.h"

#include <cstdlib>
#include <sys/utsname.h>

namespace ozmi {

std::string current_os_name() {
    utsname names{};
    if (uname(&names) != 0)
        return {};
    return lower_ascii(names.sysname);
}

std::optional<std::string> environment_variable(const std::string& name) {
    if (const char* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

} // namespace ozmi
