/*
 * Runs two functions that judge a desktop session from environment variables against tables of
 * made-up environments. Both take a lookup callback instead of reading the process environment, so
 * each row is answered from its own map and the machine running the tests has no influence. One
 * table checks when a notice text is returned, the other which Qt platform name, if any, is
 * chosen.
 */
#include "app/desktop_session.h"

#include <gtest/gtest.h>

#include <map>

namespace ozmi {
namespace {

TEST(X11ReachNotice, IsSaidOnlyInAWaylandSessionWithoutX11) {
    struct Case {
        const char* name;
        // A variable left out is looked up as nullopt, while one mapped to "" is found as an empty
        // string; the rows with an empty DISPLAY expect the same result as having no X11 display.
        std::map<std::string, std::string> environment;
        bool said;
    };
    // DISPLAY alone does not settle the outcome: with wayland-0 and :0 no notice is expected, but
    // adding QT_QPA_PLATFORM=wayland-egl to the same pair expects one.
    const Case cases[] = {
        {"X11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false},
        {"Wayland with XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, false},
        {"Wayland without a display", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {"Wayland by session type alone", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ""}}, true},
        {"Qt told to draw on Wayland",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland-egl"}},
         true},
        {"no desktop at all", {}, false},
    };
    for (const Case& c : cases) {
        const std::string notice = x11_reach_notice([&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? std::nullopt : std::optional(found->second);
        });
        // An empty string means there is nothing to say; the row's name identifies a failure,
        // since EXPECT lets the loop go on.
        EXPECT_EQ(!notice.empty(), c.said) << c.name;
        if (c.said) {
            EXPECT_NE(notice.find("window is drawn by the compositor"), std::string::npos) << notice;
            EXPECT_EQ(notice.find('\n'), std::string::npos) << "one line";
        }
    }
}

TEST(QtPlatformForSession, IsXcbOnlyInAWaylandSessionWithXWaylandAndNoChoiceMade) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        // nullopt expects no platform to be picked, which differs from an empty name.
        std::optional<std::string> platform;
    };
    const Case cases[] = {
        {"X11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, std::nullopt},
        {"Wayland with XWayland", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}}, "xcb"},
        {"Wayland by session type, with XWayland", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, "xcb"},
        {"Wayland without XWayland", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ""}}, std::nullopt},
        {"the user's own choice",
         {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
         std::nullopt},
        {"no desktop at all", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qt_platform_for_session([&](const std::string& name) -> std::optional<std::string> {
                      const auto found = c.environment.find(name);
                      return found == c.environment.end() ? std::nullopt : std::optional(found->second);
                  }),
                  c.platform)
            << c.name;
    }
}

} // namespace
} // namespace ozmi
