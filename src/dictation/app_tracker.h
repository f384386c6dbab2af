#pragma once

#include "platform/external_tool.h"
#include "platform/process_table.h"
#include "platform/window_list.h"
#include "base/os.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ozmi {

// The names of the applications that are open, for the context stored with each utterance.
class AppTracker {
public:
    // What the tracker asks. The process table and the tools are required, and so is the Linux window source on
    // Linux; the Windows one is none where the Win32 window functions cannot be used.
    struct Parts {
        const ProcessTable* processes = nullptr;
        ToolRunner* tools = nullptr;
        std::shared_ptr<LinuxWindowSource> linux_windows;
        std::shared_ptr<WindowsWindowSource> windows_windows;
    };

    // Follows the rules of {os}, which tests choose freely. Throws std::invalid_argument when a required part is
    // missing; never fails otherwise.
    AppTracker(OsFamily os, Parts parts);

    // The open applications' names, without duplicates, sorted by character code. Never fails: an unexpected
    // error prints "Error detecting open applications: {e}" on standard output and gives an empty list. The
    // name of a window's process is read when its pid first shows up and kept while windows carry that pid and
    // the process runs. Called from one thread at a time.
    std::vector<std::string> get_all_open_applications();

    const OsFamily os;

private:
    void _check_dependencies();
    std::vector<std::string> _get_windows_apps();
    std::vector<std::string> _get_linux_apps();
    std::vector<std::string> _get_macos_apps();
    std::vector<std::string> _window_process_names(const std::vector<int>& pids);

    Parts parts_;
    // The names of the processes that own windows, by pid, without ".exe": each read once.
    std::unordered_map<int, std::string> process_names_;
};

} // namespace ozmi
