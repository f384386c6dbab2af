/*
 * Fetches a variable as UTF-16 in two calls, size first and then text, and converts it.
 */
#include "base/os.h"

#include "base/win32_text.h"

#include <windows.h>

#include <algorithm>

namespace ozmi {

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide_name = win32::widen(name);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    // The first call counts the terminator, the second does not: "abc" gives 4, then 3.
    value.resize(std::min<DWORD>(length, size));
    return win32::narrow(value);
}

} // namespace ozmi
