#include "platform/clipboard.h"

namespace ozmi {

std::unique_ptr<Clipboard> make_platform_clipboard(ToolRunner& runner) {
    return make_xclip_clipboard(runner);
}

} // namespace ozmi
