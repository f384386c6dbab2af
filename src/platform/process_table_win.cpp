// The process table on Windows: a Toolhelp snapshot for the walk, the image path for one process.
#include "platform/process_table.h"
#include "base/win32_text.h"

#include <windows.h>

#include <tlhelp32.h>

#include <stdexcept>

namespace ozmi {

namespace {

std::string file_name(std::wstring_view path) {
    const auto slash = path.find_last_of(L"\\/");
    return win32::narrow(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

class ToolhelpTable : public ProcessTable {
public:
    // Toolhelp and the image-name query are part of every Windows desktop.
    bool available() const override { return true; }

    void for_each_process(const std::function<void(const ProcessEntry&)>& visit) const override {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot list the processes: " + win32::error_text(GetLastError()));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        BOOL more = Process32FirstW(snapshot, &entry);
        const DWORD first_error = more ? ERROR_SUCCESS : GetLastError();
        while (more) {
            // Process 0 is the idle pseudo-process, "[System Process]": no program runs in it.
            if (entry.th32ProcessID != 0)
                visit({static_cast<int>(entry.th32ProcessID), file_name(entry.szExeFile)});
            more = Process32NextW(snapshot, &entry);
        }
        const DWORD error = first_error != ERROR_SUCCESS ? first_error : GetLastError();
        CloseHandle(snapshot);
        if (error != ERROR_NO_MORE_FILES)
            throw std::runtime_error("cannot walk the processes: " + win32::error_text(error));
    }

    bool is_running(int pid) const override {
        if (pid <= 0)
            return false;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        if (!process)
            return false;
        DWORD exit_code = 0;
        const bool running = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
        CloseHandle(process);
        return running;
    }

    std::optional<std::string> process_name(int pid) const override {
        if (pid <= 0)
            return std::nullopt;
        // The limited right is granted for processes of other users and elevated ones too, where a full query
        // would be refused.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        if (!process)
            return std::nullopt;
        std::wstring path(32768, L'\0');
        DWORD size = static_cast<DWORD>(path.size());
        DWORD exit_code = 0;
        // A handle still opens for a process that has just ended; its name is of no use any more.
        const bool running = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
        const bool named = running && QueryFullProcessImageNameW(process, 0, path.data(), &size);
        CloseHandle(process);
        if (!named)
            return std::nullopt;
        path.resize(size);
        return file_name(path);
    }
};

} // namespace

const ProcessTable& system_process_table() {
    static const ToolhelpTable table;
    return table;
}

} // namespace ozmi
