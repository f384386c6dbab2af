/*
 * Creates files and folders with the owner's bits alone, takes other users' bits off existing ones
 * and reports who else has access. The mode goes into the creating call itself, so there is no
 * moment of wider access, and is then set again because a umask can only remove bits.
 */
#include "base/private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ozmi::private_file {

namespace {

constexpr mode_t OWNER_ONLY_FOLDER = S_IRWXU;
constexpr mode_t OWNER_ONLY_FILE = S_IRUSR | S_IWUSR;
constexpr mode_t GROUP_AND_OTHERS = S_IRWXG | S_IRWXO;

} // namespace

void create_directories(const std::filesystem::path& folder) {
    if (folder.empty())
        return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        return;
    // mkdir makes one level, so parents come first; the recursion ends at an existing folder or an
    // empty path. The qualifier is needed because the argument's type also brings in
    // std::filesystem::create_directories, which would make the call ambiguous.
    private_file::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), OWNER_ONLY_FOLDER) != 0) {
        // Saved at once, since is_directory may overwrite errno.
        const int reason = errno;
        // Made meanwhile by someone else, or by the recursion for a path ending in a separator.
        if (reason == EEXIST && std::filesystem::is_directory(folder, error))
            return;
        throw std::filesystem::filesystem_error("cannot create the folder", folder,
                                                std::error_code(reason, std::system_category()));
    }
    // The umask may have taken away the owner's own bits too.
    ::chmod(folder.c_str(), OWNER_ONLY_FOLDER);
}

bool create_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_ONLY_FILE);
    if (fd < 0)
        return false;
    ::fchmod(fd, OWNER_ONLY_FILE);
    ::close(fd);
    return true;
}

Tightening tighten(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
        return Tightening::nothing_to_do;
    if ((info.st_mode & GROUP_AND_OTHERS) == 0)
        return Tightening::nothing_to_do;
    // The mask 07777 drops the file-type bits: a file at 0100644 is set to 0600, a folder at
    // 040755 to 0700.
    return ::chmod(path.c_str(), info.st_mode & ~GROUP_AND_OTHERS & 07777) == 0 ? Tightening::tightened
                                                                                : Tightening::failed;
}

Exposure exposure(const std::filesystem::path& path) {
    Exposure result;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return result;
    result.readable_by_others = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
    result.writable_by_others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    result.owned_by_someone_else = info.st_uid != ::geteuid();
    return result;
}

} // namespace ozmi::private_file
