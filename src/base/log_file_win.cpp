#include "base/log_file.h"

#include <windows.h>

#include <array>
#include <system_error>

namespace ozmi::log_file {

namespace {

// FILE_APPEND_DATA without FILE_WRITE_DATA makes every write go to the end of the file, as O_APPEND does; the
// sharing flags let a second handle, or another copy of the program, append at the same time.
// A symbolic link (any reparse point) in the log's place is opened as itself and then refused, never followed.
HANDLE open_for_append(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(file);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool write_all(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!WriteFile(file, text.data(), chunk, &written, nullptr))
            return false;
        text.remove_prefix(written);
    }
    return true;
}

} // namespace

AppendFile::AppendFile(const std::filesystem::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(open_for_append(path))) {
    if (reinterpret_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE)
        throw std::filesystem::filesystem_error("cannot open the log file", path,
                                                std::error_code(static_cast<int>(GetLastError()),
                                                                std::system_category()));
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool AppendFile::write(std::string_view text) { return write_all(reinterpret_cast<HANDLE>(handle_), text); }

bool append(const std::filesystem::path& path, std::string_view text) {
    const HANDLE file = open_for_append(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool written = write_all(file, text);
    return CloseHandle(file) && written;
}

// Names would need the debug-help library and symbol files that a shipped program lacks; the module and offset
// are enough to look a frame up afterwards.
std::tm local_calendar_time(std::time_t seconds) {
    std::tm local{};
    localtime_s(&local, &seconds);
    return local;
}

std::vector<CallFrame> call_chain() {
    std::array<void*, 62> addresses{};
    const USHORT count = CaptureStackBackTrace(1, static_cast<DWORD>(addresses.size()), addresses.data(), nullptr);
    std::vector<CallFrame> frames;
    for (USHORT i = 0; i < count; ++i) {
        CallFrame frame;
        frame.binary = "??";
        frame.offset = reinterpret_cast<std::uintptr_t>(addresses[i]);
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH];
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(addresses[i]), &module) &&
            GetModuleFileNameW(module, name, MAX_PATH) > 0) {
            frame.binary = std::filesystem::path(name).filename().string();
            frame.offset -= reinterpret_cast<std::uintptr_t>(module);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace ozmi::log_file
