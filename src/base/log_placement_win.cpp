// What the log file's placement depends on, read from Windows. Environment values are read in UTF-16 and kept as
// UTF-8: the narrow C runtime functions would hand them over in the ANSI code page, which cannot spell every user
// name.
#include "base/logger.h"

#include "base/win32_text.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <cwctype>

namespace ozmi {

namespace {

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        // A path that fills the buffer was cut short; long paths run to 32767 characters.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> home_folder() {
    if (auto profile = environment_variable("USERPROFILE"))
        return profile;
    // Programs started by services or by a bare CreateProcess may lack USERPROFILE; the account's profile folder
    // is known to the shell all the same.
    wchar_t* known = nullptr;
    std::optional<std::string> result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known)
        result = win32::narrow(known);
    CoTaskMemFree(known);
    return result;
}

// File names on Windows are compared without regard to case: C:\Build\ozmi.exe lies under c:\build.
bool lies_under(const std::filesystem::path& path, std::filesystem::path folder) {
    if (path.empty() || folder.empty())
        return false;
    if (!folder.has_filename())
        folder = folder.parent_path();
    const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        const std::wstring x = a.wstring(), y = b.wstring();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](wchar_t p, wchar_t q) { return std::towlower(p) == std::towlower(q); });
    };
    auto at = path.begin();
    for (const auto& part : folder) {
        if (at == path.end() || !same(part, *at))
            return false;
        ++at;
    }
    return at != path.end();
}

} // namespace

LogPlacement LogPlacement::current() {
    LogPlacement placement;
    placement.os = current_os();
    placement.executable = executable_path();
#ifdef OZMI_BUILD_TREE
    std::error_code error;
    const std::filesystem::path build_tree = std::filesystem::weakly_canonical(OZMI_BUILD_TREE, error);
    placement.development_run = !error && lies_under(placement.executable, build_tree);
#endif
#ifdef OZMI_LOGGER_SOURCE_FOLDER
    placement.source_folder = OZMI_LOGGER_SOURCE_FOLDER;
#endif
    placement.home = home_folder();
    placement.local_app_data = environment_variable("LOCALAPPDATA");
    return placement;
}

} // namespace ozmi
