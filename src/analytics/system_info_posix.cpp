#include "analytics/system_info.h"

#include "base/text.h"

#include <QtGlobal>
#include <fstream>
#include <string_view>
#include <sys/utsname.h>

namespace ozmi {

namespace {

// A C++ program has no interpreter whose version would say what runs it; the closest are the standard library
// it was built against and the Qt release actually loaded.
#if defined(_GLIBCXX_RELEASE)
#define OZMI_STRINGIFY_INNER(x) #x
#define OZMI_STRINGIFY(x) OZMI_STRINGIFY_INNER(x)
constexpr std::string_view CXX_LIBRARY = "libstdc++ " OZMI_STRINGIFY(_GLIBCXX_RELEASE);
#elif defined(_LIBCPP_VERSION)
constexpr std::string_view CXX_LIBRARY = "libc++";
#else
constexpr std::string_view CXX_LIBRARY = "C++";
#endif

// uname's processor field is "unknown" on most Linux systems; the kernel's CPU list names the model. Systems
// without /proc give an empty description, which the event allows.
std::string processor_description() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string_view name = trim_ascii(std::string_view(line).substr(0, colon));
        if (name == "model name" || name == "Processor" || name == "cpu model")
            return std::string(trim_ascii(std::string_view(line).substr(colon + 1)));
    }
    return {};
}

} // namespace

SystemInfo current_system_info() {
    SystemInfo info;
    utsname names{};
    if (uname(&names) == 0) {
        info.os_name = names.sysname;
        info.os_release = names.release;
        info.os_version = names.version;
        info.machine = names.machine;
    }
    info.processor = processor_description();
    info.runtime_version = std::string(CXX_LIBRARY) + ", Qt " + qVersion();
    return info;
}

} // namespace ozmi
