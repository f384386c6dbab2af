#include "platform/desktop_opener.h"

#include "base/os.h"

#include <thread>
#include <utility>

namespace ozmi {

std::future<ToolResult> open_with_desktop(ToolRunner& runner, std::string target) {
    std::promise<ToolResult> promise;
    std::future<ToolResult> opened = promise.get_future();
    if (target.empty() || target.front() == '-') {
        ToolResult refused;
        refused.start_error = "not a web address or file path: \"" + target + "\"";
        promise.set_value(std::move(refused));
        return opened;
    }
    ToolRequest request;
    request.program = current_os() == OsFamily::Windows ? "explorer" : "xdg-open";
    request.args = {std::move(target)};
    // No time limit: where no desktop handles the request, xdg-open runs the browser or editor itself until the
    // user closes it, and a deadline would report that as a failure.
    std::thread([&runner, request = std::move(request), promise = std::move(promise)]() mutable {
        promise.set_value(runner.run(request));
    }).detach();
    return opened;
}

bool desktop_opened(const ToolResult& result) {
    if (current_os() == OsFamily::Windows)
        return result.started;
    return result.succeeded();
}

} // namespace ozmi
