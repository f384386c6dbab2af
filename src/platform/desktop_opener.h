#pragma once

#include "platform/external_tool.h"

#include <future>
#include <string>

namespace ozmi {

// Opens {target}, a web address or an absolute file path, in whatever the user has chosen for it: xdg-open on
// Linux, explorer on Windows. The opener is started by {runner} like every other tool, so neither it nor the browser
// or editor it starts ever holds the service keys in its environment (see HIDDEN_FROM_CHILDREN).
//
// Returns at once. The opener runs on a thread of its own, since xdg-open may wait for the program it started for as
// long as the user keeps that open; the future is ready when it has ended and holds its result. {runner} must outlive that. A
// target that starts with '-' (which the opener would take for an option) or is empty is not started at all.
std::future<ToolResult> open_with_desktop(ToolRunner& runner, std::string target);

// Whether the opener's result means the target was opened: xdg-open ended with status 0. On Windows explorer's
// exit status says nothing, and having started it is all there is to know.
bool desktop_opened(const ToolResult& result);

} // namespace ozmi
