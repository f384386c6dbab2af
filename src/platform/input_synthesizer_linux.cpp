// The typing back-end of a Linux session, chosen once by what the session offers.

#include "platform/input_synthesizer.h"
#include "platform/input_synthesizer_portal.h"
#include "platform/input_synthesizer_wayland.h"
#include "platform/input_synthesizer_x11.h"
#include "platform/wayland_connection.h"
#include "base/logger.h"
#include "base/settings.h"

namespace ozmi {

namespace {

// Used twice below: written to the log at start-up and handed to the back-end that throws it at
// its first action, so it has to make sense to the user in both places.
constexpr const char* NOTHING_TYPES =
    "Typing is not available in this Wayland session: the compositor offers no virtual keyboard (as Sway, "
    "Hyprland, river and Wayfire do), no RemoteDesktop portal answered (GNOME and KDE Plasma offer one through "
    "xdg-desktop-portal), and there is no XWayland for typing into X11 windows. Dictation is still stored. Install "
    "your desktop's xdg-desktop-portal back-end, or enable XWayland, and start Ozmi again.";

} // namespace

// Fills an InputOffer with what the session has, lets choose_input_backend pick, then builds that
// back-end.
std::unique_ptr<InputSynthesizer> make_platform_input_synthesizer(RestoreTokenStore tokens) {
    const DesktopSession session = desktop_session(process_environment());
    InputOffer offer;
    offer.wayland_session = session.wayland;
    offer.x_display = session.x11_display;
    // The && keeps a session outside Wayland from ever opening a Wayland connection for this
    // question.
    offer.virtual_keyboard = offer.wayland_session && wayland_offers_virtual_keyboard();
    std::unique_ptr<InputSynthesizer> portal;
    // Building the portal back-end already starts its session, and with it possibly the desktop's
    // dialog, so it is tried only when the virtual keyboard is missing. With a virtual keyboard,
    // portal stays null and offer.portal false.
    if (offer.wayland_session && !offer.virtual_keyboard) {
        portal = make_session_portal_input_synthesizer(process_environment(), std::move(tokens));
        offer.portal = portal != nullptr;
    }
    switch (choose_input_backend(offer)) {
    case InputBackend::virtual_keyboard:
        get_logger().log("Typing through the compositor's virtual keyboard.");
        return make_wayland_input_synthesizer();
    case InputBackend::portal:
        get_logger().log("Typing through the RemoteDesktop portal.");
        return portal;
    case InputBackend::xtest:
        if (offer.wayland_session)
            get_logger().log("Typing through XTest: in this Wayland session it reaches XWayland windows only.",
                             "WARNING");
        else
            get_logger().log("Typing through XTest.");
        return make_xtest_input_synthesizer();
    case InputBackend::none:
        // Leaves the switch for the shared ending below, which still returns a usable object:
        // callers get an InputSynthesizer here too, not null.
        break;
    }
    get_logger().log(NOTHING_TYPES, "WARNING");
    return make_unavailable_input_synthesizer(NOTHING_TYPES);
}

} // namespace ozmi
