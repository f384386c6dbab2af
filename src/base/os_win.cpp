#include "base/os.h"

namespace ozmi {

std::string current_os_name() {
    return "windows";
}

} // namespace ozmi
