#include "base/os.h"

#include "base/text.h"

#include <sys/utsname.h>

namespace ozmi {

std::string current_os_name() {
    utsname names{};
    if (uname(&names) != 0)
        return {};
    return lower_ascii(names.sysname);
}

} // namespace ozmi
