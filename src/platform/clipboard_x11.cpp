#include "platform/clipboard.h"
#include "platform/wayland_connection.h"

namespace ozmi {

// XWayland would serve xclip too, but only while an X11 window is focused; wl-clipboard reaches every window.
std::unique_ptr<Clipboard> make_platform_clipboard(ToolRunner& runner) {
    if (in_wayland_session())
        return make_wl_clipboard(runner);
    return make_xclip_clipboard(runner);
}

} // namespace ozmi
