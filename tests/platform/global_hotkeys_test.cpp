/*
 * Checks, over a table of sessions, which hotkey backend is chosen for an offer of three yes-or-no
 * facts.
 */
#include "platform/global_hotkeys.h"

#include <gtest/gtest.h>

namespace ozmi {
namespace {

TEST(HotkeyBackendChoice, ThePortalGoesFirstOnWaylandAndX11GrabsWhereQtDrawsOnX11) {
    using enum HotkeyBackend;
    // The offer's flags read Wayland session, portal, X11 connection: {true, false, true} has no
    // portal to use and falls back to x11, while {false, true, true} takes x11 in spite of its
    // portal.
    const struct {
        const char* session;
        HotkeyOffer offer;
        HotkeyBackend chosen;
    } cases[] = {
        {"X11", {false, false, true}, x11},
        // A portal that answers outside Wayland is not what the desktop's keys go through.
        {"X11 with a portal on the bus", {false, true, true}, x11},
        {"X11 but Qt without a connection", {false, false, false}, none},
        {"KDE Plasma on Wayland", {true, true, true}, portal},
        {"Wayland with a portal, drawn on Wayland", {true, true, false}, portal},
        {"Sway drawn through XWayland", {true, false, true}, x11},
        {"Wayland, nothing", {true, false, false}, none},
    };
    for (const auto& [session, offer, chosen] : cases)
        EXPECT_EQ(choose_hotkey_backend(offer), chosen) << session;
}

} // namespace
} // namespace ozmi
