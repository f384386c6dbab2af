#pragma once

#include "platform/input_synthesizer.h"
#include "base/settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ozmi {

// Where the desktop's permission to type is kept between runs, so that the user is asked once and not at every
// start. The token is the desktop's: it stays out of every log line and message.
struct PortalTypingParts {
    // The session bus when empty.
    std::string bus_address;
    RestoreTokenStore tokens;
    // How long an action waits for the user to answer the desktop's dialog before it fails, to try again later.
    std::chrono::milliseconds answer_wait = std::chrono::minutes(2);
};

// Whether the desktop portal offers the remote-desktop interface that types for Ozmi (GNOME and KDE do).
bool remote_desktop_portal_offered(const std::string& bus_address = {});

// Types through the desktop's remote-desktop portal: one session that asks for the keyboard alone, started at
// once, so that the desktop's dialog shows at start-up, and restored from the kept token at the next start.
// Characters go as keysyms, which the desktop maps to its own keys, so any Unicode text arrives exactly. The
// desktop tells no client where the pointer is or which window has the focus, so there is no fail-safe corner,
// no held modifiers to read and no focused window to tell; and it is given no pointer, so it cannot scroll.
// When the desktop or the user refuses, the first action says so with InputError, and every later one does
// nothing: the user has been told.
std::unique_ptr<InputSynthesizer> make_portal_input_synthesizer(PortalTypingParts parts);

// The start-up choice's branch for the portal: its back-end, keeping the token in {tokens}, in a Wayland session
// whose desktop offers the portal; nothing anywhere else, for the next back-end to be tried.
std::unique_ptr<InputSynthesizer> make_session_portal_input_synthesizer(const EnvironmentLookup& environment,
                                                                       RestoreTokenStore tokens);

} // namespace ozmi
