// The back-ends of a Linux session, X11 or Wayland, each chosen once at start-up by what the session offers.

#include "app/session_backends.h"
#include "base/console.h"

#include "platform/global_hotkeys_portal.h"
#include "platform/global_hotkeys_x11.h"
#include "platform/input_synthesizer_portal.h"
#include "platform/input_synthesizer_wayland.h"
#include "platform/input_synthesizer_x11.h"
#include "platform/process_table.h"
#include "platform/window_list.h"
#include "base/logger.h"
#include "base/settings.h"

#include <QGuiApplication>

namespace ozmi {

namespace {

constexpr const char* NOTHING_TYPES =
    "Typing is not available in this Wayland session: the compositor offers no virtual keyboard (as Sway, "
    "Hyprland, river and Wayfire do), no RemoteDesktop portal answered (GNOME and KDE Plasma offer one through "
    "xdg-desktop-portal), and there is no XWayland for typing into X11 windows. Dictation is still stored. Install "
    "your desktop's xdg-desktop-portal back-end, or enable XWayland, and start Ozmi again.";

DesktopSession this_session() {
    return desktop_session(process_environment());
}

std::shared_ptr<LinuxWindowSource> make_session_window_source(ToolRunner& tools) {
    WindowListOffer offer;
    offer.wayland_session = this_session().wayland;
    offer.compositor_list = offer.wayland_session && wayland_offers_window_list();
    switch (choose_window_list_backend(offer)) {
    case WindowListBackend::x11:
        return make_x11_window_source(tools);
    case WindowListBackend::wayland:
        return make_wayland_window_source();
    case WindowListBackend::none:
        break;
    }
    print_line("Warning: the Wayland compositor lists no windows; the open applications are guessed from the "
               "process list.");
    return make_empty_window_source();
}

} // namespace

std::unique_ptr<InputSynthesizer> make_session_input(RestoreTokenStore tokens) {
    const DesktopSession session = this_session();
    InputOffer offer;
    offer.wayland_session = session.wayland;
    offer.x_display = session.x11_display;
    offer.virtual_keyboard = offer.wayland_session && wayland_offers_virtual_keyboard();
    std::unique_ptr<InputSynthesizer> portal;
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
        break;
    }
    get_logger().log(NOTHING_TYPES, "WARNING");
    return make_unavailable_input_synthesizer(NOTHING_TYPES);
}

std::unique_ptr<UserInputWatcher> make_session_user_input() {
    const DesktopSession session = this_session();
    UserInputOffer offer;
    offer.wayland_session = session.wayland;
    offer.x_display = session.x11_display;
    switch (choose_user_input_backend(offer)) {
    case UserInputBackend::xinput:
        if (auto watcher = make_x11_user_input_watcher())
            return watcher;
        get_logger().log("The X server offers no XInput 2: a click into another field does not keep the next "
                         "utterance from following the last one with a space.",
                         "WARNING");
        break;
    case UserInputBackend::none:
        break;
    }
    return make_unwatched_user_input();
}

std::unique_ptr<Clipboard> make_session_clipboard(ToolRunner& tools) {
    switch (choose_clipboard_backend(this_session())) {
    case ClipboardBackend::wl_clipboard:
        return make_wl_clipboard(tools);
    case ClipboardBackend::xclip:
        break;
    }
    return make_x11_clipboard(tools);
}

std::unique_ptr<AppTracker> make_session_app_tracker() {
    ToolRunner& tools = system_tool_runner();
    return std::make_unique<AppTracker>(
        OsFamily::Linux,
        AppTracker::Parts{&system_process_table(), &tools, make_session_window_source(tools), nullptr});
}

std::unique_ptr<GlobalHotkeys> make_session_hotkeys() {
    HotkeyOffer offer;
    offer.wayland_session = this_session().wayland;
    offer.portal = offer.wayland_session && global_shortcuts_portal_offered();
    std::unique_ptr<GlobalHotkeys> x11 = offer.portal ? nullptr : make_x11_global_hotkeys();
    offer.x11_connection = x11 != nullptr;
    const bool drawn_on_x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
    if (offer.wayland_session && !offer.portal && drawn_on_x11)
        print_line("This Wayland desktop offers no global shortcuts portal: Ctrl+Alt+S, Ctrl+Alt+M and Ctrl+Alt+X "
                   "reach Ozmi only while an X11 window has the focus. " +
                   command_line_route_hint());
    switch (choose_hotkey_backend(offer)) {
    case HotkeyBackend::portal:
        return make_portal_global_hotkeys({{}, [](const std::string& line) { print_line(line); }});
    case HotkeyBackend::x11:
        return x11;
    case HotkeyBackend::none:
        break;
    }
    return make_unavailable_global_hotkeys();
}

} // namespace ozmi
