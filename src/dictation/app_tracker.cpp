#include "dictation/app_tracker.h"

#include "base/console.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string_view>

namespace ozmi {

namespace {

using namespace std::chrono_literals;

// Compared with lower-cased names that have lost their ".exe", so entries must be lower case and
// without the suffix.
constexpr std::array<std::string_view, 17> WINDOWS_SYSTEM_PROCESSES = {
    "audiodg", "conhost", "csrss",   "dllhost",  "dwm",       "explorer", "lsass",    "services",    "sihost",
    "smss",    "spoolsv", "svchost", "taskhost", "taskhostw", "wininit",  "winlogon", "wsmprovhost",
};

// Matched against the whole lower-cased process name.
constexpr std::array<std::string_view, 34> LINUX_COMMON_APPLICATIONS = {
    "alacritty", "brave",       "chrome",    "chromium", "code",        "cursor",   "discord",
    "dolphin",   "edge",        "evolution", "firefox",  "gedit",       "gimp",     "gnome-terminal",
    "inkscape",  "kate",        "kitty",     "konsole",  "libreoffice", "nano",     "nautilus",
    "nemo",      "opera",       "pcmanfm",   "slack",    "telegram",    "terminal", "terminator",
    "thunar",    "thunderbird", "tilix",     "vim",      "vscode",      "xterm",
};

// Looked for anywhere in the lower-cased name, so "gnome-terminal-server" matches through
// "terminal". The array size must equal the number of entries: an unfilled slot would be an empty
// string, which is found in every name.
constexpr std::array<std::string_view, 5> LINUX_NAME_FRAGMENTS = {"chrome", "firefox", "code", "slack", "terminal"};

// Compared with exact case, unlike the Windows and Linux lists.
constexpr std::array<std::string_view, 7> MACOS_SYSTEM_PROCESSES = {
    "Dock", "Finder", "kernel_task", "launchd", "loginwindow", "SystemUIServer", "WindowServer",
};

// The literals join into one script of four lines, handed to osascript as a single argument.
constexpr std::string_view MACOS_APPLICATIONS_SCRIPT = "tell application \"System Events\"\n"
                                                       "set appList to name of every application process\n"
                                                       "return appList\n"
                                                       "end tell";

template <std::size_t N> bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Only the lower-case ".exe" goes: FOO.EXE keeps its suffix.
std::string without_exe(std::string name) {
    if (name.ends_with(".exe"))
        name.resize(name.size() - 4);
    return name;
}

// Unlike without_exe, this also shortens FOO.EXE to FOO.
std::string without_exe_any_case(std::string name) {
    if (ends_with_ignoring_case(name, ".exe"))
        name.resize(name.size() - 4);
    return name;
}

std::vector<std::string> sorted(const std::set<std::string>& names) {
    return {names.begin(), names.end()};
}

} // namespace

AppTracker::AppTracker(OsFamily os_, Parts parts) : os(os_), parts_(std::move(parts)) {
    if (!parts_.processes || !parts_.tools || (os == OsFamily::Linux && !parts_.linux_windows))
        throw std::invalid_argument("the application tracker needs its process table, tools and window source");
    try {
        _check_dependencies();
    } catch (...) {
        // The check only warns; it never stops the engine from being made.
    }
}

void AppTracker::_check_dependencies() {
    if (os == OsFamily::Linux) {
        const auto found = [&](const char* tool) {
            return parts_.tools->run({"which", {tool}, 2s, {}}).succeeded();
        };
        if (!found("xdotool") && !found("wmctrl"))
            print_line("Warning: xdotool or wmctrl not found. Active app detection may not work on Linux.");
    } else if (os == OsFamily::Windows) {
        if (!parts_.windows_windows)
            print_line("Warning: the Win32 window functions are not available. Active app detection may not "
                         "work on Windows.");
    }
}

std::vector<std::string> AppTracker::get_all_open_applications() {
    try {
        switch (os) {
        case OsFamily::Windows:
            return _get_windows_apps();
        case OsFamily::Linux:
            return _get_linux_apps();
        case OsFamily::Darwin:
            return _get_macos_apps();
        }
        return {};
    } catch (const std::exception& error) {
        print_line(std::string("Error detecting open applications: ") + error.what());
    } catch (...) {
        print_line("Error detecting open applications: unknown error");
    }
    return {};
}

std::vector<std::string> AppTracker::_get_windows_apps() {
    const ProcessTable& processes = *parts_.processes;
    if (!processes.available())
        return {};
    std::set<std::string> names;
    if (parts_.windows_windows) {
        for (std::string& name : _window_process_names(parts_.windows_windows->visible_window_pids()))
            names.insert(std::move(name));
        return sorted(names);
    }
    try {
        processes.for_each_process([&](const ProcessEntry& process) {
            if (process.name.empty())
                return;
            std::string name = without_exe(process.name);
            if (!contains(WINDOWS_SYSTEM_PROCESSES, lower_ascii(name)))
                names.insert(std::move(name));
        });
    } catch (const std::exception&) {
        return {};
    }
    return sorted(names);
}

std::vector<std::string> AppTracker::_get_linux_apps() {
    const ProcessTable& processes = *parts_.processes;
    if (!processes.available())
        return {};
    std::set<std::string> names;
    if (const auto pids = parts_.linux_windows->visible_window_pids()) {
        for (std::string& name : _window_process_names(*pids))
            names.insert(std::move(name));
    }
    if (const auto classes = parts_.linux_windows->window_classes()) {
        for (const auto& window_class : *classes)
            names.insert(window_class.substr(0, window_class.find('.')));
    }
    // An app id is a name of its own ("org.gnome.Nautilus"), not an X11 instance.Class pair; a window that has
    // not set one has none.
    if (const auto ids = parts_.linux_windows->app_ids()) {
        for (const auto& id : *ids) {
            if (!id.empty())
                names.insert(id);
        }
    }
    if (names.empty()) {
        try {
            processes.for_each_process([&](const ProcessEntry& process) {
                if (process.name.empty())
                    return;
                const std::string lowered = lower_ascii(process.name);
                const bool fragment =
                    std::any_of(LINUX_NAME_FRAGMENTS.begin(), LINUX_NAME_FRAGMENTS.end(),
                                [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
                if (contains(LINUX_COMMON_APPLICATIONS, lowered) || fragment)
                    names.insert(without_exe_any_case(process.name));
            });
        } catch (const std::exception&) {
            // What the walk found before the failure still counts.
        }
    }
    return sorted(names);
}

// A pid that no window carries any more is forgotten, so that a later process with the same id is read afresh;
// a remembered one is checked to be still running, as reading its name again would.
std::vector<std::string> AppTracker::_window_process_names(const std::vector<int>& pids) {
    std::vector<int> distinct = pids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const ProcessTable& processes = *parts_.processes;
    std::unordered_map<int, std::string> kept;
    std::vector<std::string> names;
    for (const int pid : distinct) {
        std::optional<std::string> name;
        if (const auto known = process_names_.find(pid); known != process_names_.end() && processes.is_running(pid))
            name = std::move(known->second);
        else if (auto read = processes.process_name(pid))
            name = without_exe(std::move(*read));
        if (name) {
            names.push_back(*name);
            kept.emplace(pid, std::move(*name));
        }
    }
    process_names_ = std::move(kept);
    return names;
}

std::vector<std::string> AppTracker::_get_macos_apps() {
    std::set<std::string> names;
    const ToolResult script =
        parts_.tools->run({"osascript", {"-e", std::string(MACOS_APPLICATIONS_SCRIPT)}, 2s, {}});
    if (script.succeeded()) {
        std::string text(trim_ascii(script.out));
        std::erase_if(text, [](char c) { return c == '{' || c == '}' || c == '"'; });
        std::size_t begin = 0;
        while (begin <= text.size()) {
            const auto comma = text.find(',', begin);
            const std::string piece(trim_ascii(
                std::string_view(text).substr(begin, comma == std::string::npos ? std::string::npos : comma - begin)));
            if (!piece.empty())
                names.insert(piece);
            if (comma == std::string::npos)
                break;
            begin = comma + 1;
        }
    }
    const ProcessTable& processes = *parts_.processes;
    if (processes.available()) {
        try {
            processes.for_each_process([&](const ProcessEntry& process) {
                if (!process.name.empty() && !contains(MACOS_SYSTEM_PROCESSES, process.name))
                    names.insert(process.name);
            });
        } catch (const std::exception&) {
            // What the walk found before the failure still counts.
        }
    }
    return sorted(names);
}

} // namespace ozmi
