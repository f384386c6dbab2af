#include "base/os.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ozmi {
namespace {

TEST(DesktopSession, IsReadFromTheSessionVariablesAlone) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool wayland;
        bool x11_display;
    };
    const Case cases[] = {
        {"X11", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false, true},
        {"Wayland with XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, true, true},
        {"Wayland without XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, true, false},
        {"Wayland by its session type alone", {{"XDG_SESSION_TYPE", "wayland"}}, true, false},
        // Set but empty is not set: a shell that clears a variable leaves it so.
        {"empty variables", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, false, false},
        // The session type is compared exactly, as the login manager writes it.
        {"another session type", {{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}, false, true},
        {"tty, nothing at all", {{"XDG_SESSION_TYPE", "tty"}}, false, false},
    };
    for (const Case& c : cases) {
        const DesktopSession session = desktop_session([&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? std::nullopt : std::optional(found->second);
        });
        EXPECT_EQ(session.wayland, c.wayland) << c.name;
        EXPECT_EQ(session.x11_display, c.x11_display) << c.name;
    }
}

} // namespace
} // namespace ozmi
