#include "platform/clipboard.h"
#include "base/settings.h"

namespace ozmi {

std::unique_ptr<Clipboard> make_platform_clipboard(ToolRunner& runner) {
    switch (choose_clipboard_backend(desktop_session(process_environment()))) {
    case ClipboardBackend::wl_clipboard:
        return make_wl_clipboard(runner);
    case ClipboardBackend::xclip:
        break;
    }
    return make_xclip_clipboard(runner);
}

} // namespace ozmi
