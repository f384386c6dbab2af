/*
 * Copies the getenv result into an owned string, keeping set-but-empty distinct from unset.
 */
#include "base/os.h"

#include <cstdlib>

namespace ozmi {

std::optional<std::string> environment_variable(const std::string& name) {
    if (const char* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

} // namespace ozmi
