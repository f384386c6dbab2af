// Where the log file goes. Only the standard library and the private-file seam here, so that the same rules build
// and run on every system; what each system reports about itself is read in log_placement_<system>.cpp.
#include "base/logger.h"

#include "base/private_file.h"
#include "base/text.h"

#include <fstream>
#include <system_error>

namespace ozmi {

namespace {

constexpr const char* PROBE_NAME = ".ozmi_log_test";

// Creates the probe file (or touches it) and removes it again; any file-system error means no.
bool folder_writable(const std::filesystem::path& folder) {
    if (folder.empty())
        return false;
    const std::filesystem::path probe = folder / PROBE_NAME;
    {
        std::ofstream touch(probe, std::ios::app);
        if (!touch)
            return false;
    }
    std::error_code error;
    std::filesystem::last_write_time(probe, std::filesystem::file_time_type::clock::now(), error);
    std::error_code remove_error;
    const bool removed = std::filesystem::remove(probe, remove_error);
    return !error && removed && !remove_error;
}

bool usable(const std::optional<std::string>& value) {
    return value && !value->empty();
}

} // namespace

std::filesystem::path per_user_log_folder(const LogPlacement& placement) {
    if (placement.os == OsFamily::Windows && usable(placement.local_app_data))
        return path_from_utf8(*placement.local_app_data) / "Ozmi";
    if (!usable(placement.home))
        throw std::filesystem::filesystem_error("no home folder for the log file",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    const std::filesystem::path home = path_from_utf8(*placement.home);
    switch (placement.os) {
    case OsFamily::Windows:
        return home / "Ozmi";
    case OsFamily::Darwin:
        return home / "Library" / "Application Support" / "Ozmi";
    case OsFamily::Linux:
        break;
    }
    return home / ".ozmi";
}

std::filesystem::path choose_log_path(const LogPlacement& placement, std::string_view log_filename) {
    std::filesystem::path folder;
    if (placement.development_run) {
        folder = placement.source_folder;
    } else {
        folder = placement.executable.parent_path();
        // An installed program often sits in a folder only an administrator may write to.
        if (!folder_writable(folder)) {
            // Ozmi's own folder: the log in it holds every word dictated, so nobody else may even list it.
            folder = per_user_log_folder(placement);
            private_file::create_directories(folder);
            private_file::tighten(folder);
        }
    }
    std::filesystem::path file = folder / std::filesystem::path(log_filename);
    if (file.has_parent_path())
        private_file::create_directories(file.parent_path());
    return file;
}

} // namespace ozmi
