// What the external tools print, read by the application tracker: xdotool's window list and process ids, wmctrl's
// class list on Linux, osascript's application list on macOS.
//
// Input: the output of `xdotool search`, of each `xdotool getwindowpid`, of `wmctrl -x -l` and of osascript, with a
// NUL between them.

#include "canned_tools.h"
#include "dictation/app_tracker.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>

using namespace ozmi;

namespace {

// The per-window look-ups run side by side; more windows than this only repeat the same reading, slower.
constexpr std::size_t MAX_WINDOW_LINES = 64;

std::string first_lines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t line = 0; line < count && end != std::string::npos; ++line) {
        end = text.find('\n', end);
        if (end != std::string::npos)
            ++end;
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

void check(const std::vector<std::string>& names) {
    if (!std::is_sorted(names.begin(), names.end()) ||
        std::adjacent_find(names.begin(), names.end()) != names.end())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 4);

    test::CannedProcessTable processes;
    processes.processes = {{1, "systemd"}, {42, "firefox"}, {77, "code"}, {1234, "xterm"}, {5000, "Slack.exe"}};

    test::CannedToolRunner linux_tools;
    linux_tools.answer("which xdotool", "/usr/bin/xdotool\n");
    linux_tools.answer("which wmctrl", "/usr/bin/wmctrl\n");
    linux_tools.answer("xdotool search --onlyvisible --class ", first_lines(parts[0], MAX_WINDOW_LINES));
    linux_tools.answer_any(parts[1]);
    linux_tools.answer("wmctrl -x -l", parts[2]);
    AppTracker on_linux(OsFamily::Linux, {&processes, &linux_tools, make_tool_window_source(linux_tools), nullptr});
    check(on_linux.get_all_open_applications());

    test::CannedToolRunner mac_tools;
    mac_tools.answer_any(parts[3]);
    AppTracker on_mac(OsFamily::Darwin, {&processes, &mac_tools, nullptr, nullptr});
    const auto names = on_mac.get_all_open_applications();
    check(names);
    if (std::find(names.begin(), names.end(), std::string()) != names.end())
        std::abort();
    return 0;
}
