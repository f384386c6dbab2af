#include "platform/clipboard.h"

namespace ozmi {

// Windows has no clipboard tool of its own that reads as well as writes Unicode text; PowerShell does both.
std::unique_ptr<Clipboard> make_platform_clipboard(ToolRunner& runner) {
    return make_powershell_clipboard(runner);
}

} // namespace ozmi
