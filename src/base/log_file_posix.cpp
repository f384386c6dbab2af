#include "base/log_file.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ozmi::log_file {

namespace {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The log holds everything the user dictated: the owner's alone, whatever the umask, and a file left readable by
// an older build is made private when it is opened. A symbolic link in its place is refused rather than followed,
// so that nobody can point Ozmi's writes at a file of their choosing. O_NONBLOCK only keeps a pipe in its place
// from hanging the open; it changes nothing for a regular file.
int open_for_append(const std::filesystem::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const mode_t wanted = (info.st_mode & S_IRWXU) | S_IRUSR | S_IWUSR;
    if ((info.st_mode & 07777) != wanted)
        ::fchmod(fd, wanted);
    return fd;
}

const char* open_failure(int reason) {
    switch (reason) {
    case ELOOP:
        return "the log file is a symbolic link, which Ozmi does not follow";
    case EINVAL:
        return "the log file is not a regular file";
    default:
        return "cannot open the log file";
    }
}

} // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : handle_(open_for_append(path)) {
    if (handle_ < 0) {
        const int reason = errno;
        throw std::filesystem::filesystem_error(open_failure(reason), path,
                                                std::error_code(reason, std::system_category()));
    }
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

bool AppendFile::write(std::string_view text) { return write_all(static_cast<int>(handle_), text); }

bool append(const std::filesystem::path& path, std::string_view text) {
    const int fd = open_for_append(path);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, text);
    return ::close(fd) == 0 && written;
}

std::tm local_calendar_time(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::vector<CallFrame> call_chain() {
    std::array<void*, 128> addresses{};
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<CallFrame> frames;
    if (count <= 0)
        return frames;
    const std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(addresses.data(), count));
    // The first frame is this function.
    for (int i = 1; i < count; ++i) {
        void* const address = addresses[static_cast<std::size_t>(i)];
        CallFrame frame;
        // backtrace_symbols writes "binary(symbol+0x12) [0x...]".
        const std::string_view text = symbols ? symbols.get()[i] : "";
        if (const auto open = text.find('('); open != std::string_view::npos) {
            const auto name_end = text.find_first_of("+)", open + 1);
            if (name_end != std::string_view::npos)
                frame.symbol = std::string(text.substr(open + 1, name_end - open - 1));
        }
        frame.binary = "??";
        frame.offset = reinterpret_cast<std::uintptr_t>(address);
        Dl_info info{};
        if (::dladdr(address, &info) != 0 && info.dli_fname) {
            frame.binary = std::filesystem::path(info.dli_fname).filename().string();
            frame.offset -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace ozmi::log_file
