#pragma once

#include "platform/external_tool.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ozmi {

// What the Linux window list learns from the window system: the same facts whether the tools xdotool and wmctrl
// are run or the window tree is read in-process.
class LinuxWindowSource {
public:
    virtual ~LinuxWindowSource() = default;

    // The process id of every visible window that has one, as `xdotool search --onlyvisible --class ""` followed
    // by `xdotool getwindowpid` on each window finds them; none when the search fails.
    virtual std::optional<std::vector<int>> visible_window_pids() = 0;

    // The third field ("instance.Class") of every line of `wmctrl -x -l` that has at least three; none when
    // wmctrl fails (there is no window manager, for one).
    virtual std::optional<std::vector<std::string>> window_classes() = 0;

    // The app id of every window the Wayland compositor lists, whole; none where the source lists no such ids.
    virtual std::optional<std::vector<std::string>> app_ids() { return std::nullopt; }
};

// Runs xdotool and wmctrl with their time limits; the per-window look-ups run side by side.
std::shared_ptr<LinuxWindowSource> make_tool_window_source(ToolRunner& tools);

// Reads the same facts from the X server: the window tree is read once, on a thread of its own as soon as the
// source is made, and then kept current from the server's events, so that a question costs one round trip and
// gives what a fresh scan would give at that moment. A fact whose tool is not installed is not read, so the
// result stays what the tools would give. A server that does not answer within 5 s (or {time_limit}) gives none,
// as a tool past its time limit would, and until it answers again every question gives none at once.
std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools);
std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools, std::chrono::milliseconds time_limit);

// The same facts read afresh from the X server at every question, in a few round trips per tree level; the
// reference the watching source is held to, and its figure in the benchmarks.
std::shared_ptr<LinuxWindowSource> make_x11_scan_window_source(ToolRunner& tools);

// The windows' app ids from the Wayland compositor's foreign-toplevel list, read afresh at each question within
// 2 s; none when the compositor cannot be reached, offers no such list or does not answer in time.
std::shared_ptr<LinuxWindowSource> make_wayland_window_source();

// Whether the Wayland compositor offers its foreign-toplevel list; false when it cannot be reached within 2 s.
bool wayland_offers_window_list();

// A source that lists nothing, so that the application list falls back to the process list.
std::shared_ptr<LinuxWindowSource> make_empty_window_source();

// Which source lists the windows of a Linux session. Outside Wayland the X11 watching source; in a Wayland session
// the compositor's list where it offers one, and otherwise none at all, since XWayland's windows alone would pass
// for the whole desktop.
enum class WindowListBackend { x11, wayland, none };
struct WindowListOffer {
    bool wayland_session = false;
    bool compositor_list = false;
};
WindowListBackend choose_window_list_backend(const WindowListOffer& offer);

// The visible top-level windows' processes through the Win32 window functions.
class WindowsWindowSource {
public:
    virtual ~WindowsWindowSource() = default;
    // The process id of every visible top-level window.
    virtual std::vector<int> visible_window_pids() = 0;
};

// The Win32 window functions; none where they cannot be used. Built on Windows only.
std::shared_ptr<WindowsWindowSource> make_win32_window_source();

} // namespace ozmi
