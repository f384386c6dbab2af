#pragma once

// Files that hold what the user dictated are the owner's alone. On Windows the per-user folders that hold them
// are private already, so there these calls create plainly and change nothing.

#include <filesystem>

namespace ozmi::private_file {

// Creates {folder} and every missing parent, each readable and writable by the owner alone whatever the umask.
// Folders that exist are left as they are. Throws std::filesystem::filesystem_error when one cannot be made.
void create_directories(const std::filesystem::path& folder);

// Creates an empty {path} that only its owner may read and write, whatever the umask. False, and nothing
// created, when something is already there or the file cannot be made; the caller's own open then reports why.
bool create_file(const std::filesystem::path& path);

enum class Tightening { nothing_to_do, tightened, failed };

// Takes every permission of the group and of others off {path} when it is a regular file or a folder (never
// through a symbolic link). `failed` when it is not the caller's to change.
Tightening tighten(const std::filesystem::path& path);

// Who besides the owner may get at {path}, following symbolic links. Nothing on Windows, and nothing when
// {path} cannot be examined.
struct Exposure {
    bool readable_by_others = false;
    bool writable_by_others = false;
    // Its owner is not the user this process runs as.
    bool owned_by_someone_else = false;

    bool any() const { return readable_by_others || writable_by_others || owned_by_someone_else; }
};
Exposure exposure(const std::filesystem::path& path);

} // namespace ozmi::private_file
