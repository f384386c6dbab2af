#include "base/private_file.h"

namespace ozmi::private_file {

void create_directories(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
}

// SQLite and the logger create their files themselves; the folders they sit in are the user's own.
bool create_file(const std::filesystem::path&) {
    return false;
}

Tightening tighten(const std::filesystem::path&) {
    return Tightening::nothing_to_do;
}

// The profile folders that hold the settings are the user's own; their access lists are not examined.
Exposure exposure(const std::filesystem::path&) {
    return {};
}

} // namespace ozmi::private_file
