#include "platform/clipboard.h"

namespace ozmi {

// A Wayland session has no xclip to ask; its own Clipboard, reading the primary selection with
// `wl-paste --primary`, belongs here, chosen by the session's type.
std::unique_ptr<Clipboard> make_platform_clipboard(ToolRunner& runner) {
    return make_xclip_clipboard(runner);
}

} // namespace ozmi
