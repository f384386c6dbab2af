// What the log file's placement depends on, read from a POSIX system.
#include "base/logger.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace ozmi {

namespace {

// Compares whole components, so /src/build holds /src/build/bin/ozmi but not /src/build2/ozmi. The
// test is purely lexical, so the caller must resolve links and dots first.
bool lies_under(const std::filesystem::path& path, std::filesystem::path folder) {
    if (path.empty() || folder.empty())
        return false;
    // A trailing slash gives the path an empty last component, which would match nothing in the
    // other path; /src/build/ becomes /src/build.
    if (!folder.has_filename())
        folder = folder.parent_path();
    const auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    // The folder must be used up with something of the path left over, so a folder does not lie
    // under itself.
    return folder_end == folder.end() && path_at != path.end();
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"))
        return std::string(home);
    // Services and some launchers start programs without HOME; the account still has a home folder.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // An account without an entry also returns 0 and shows only as a null result. The name points
    // into the local buffer, hence the copy.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

} // namespace

LogPlacement LogPlacement::current() {
    LogPlacement placement;
    placement.os = current_os();
    std::error_code error;
    // On failure the path is left empty, which lies_under answers with false.
    placement.executable = std::filesystem::canonical("/proc/self/exe", error);
#ifdef OZMI_BUILD_TREE
    const std::filesystem::path build_tree = std::filesystem::weakly_canonical(OZMI_BUILD_TREE, error);
    placement.development_run = !error && lies_under(placement.executable, build_tree);
#endif
#ifdef OZMI_LOGGER_SOURCE_FOLDER
    placement.source_folder = OZMI_LOGGER_SOURCE_FOLDER;
#endif
    placement.home = home_folder();
    if (const char* local_app_data = std::getenv("LOCALAPPDATA"))
        placement.local_app_data = std::string(local_app_data);
    return placement;
}

} // namespace ozmi
