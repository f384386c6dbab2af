#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace ozmi {

// The clicks and key presses that reach the desktop, for telling whether the user has done anything since Ozmi
// last typed: a click into another field of the same window moves the caret, and what Ozmi types next must not
// be joined to the sentence it left behind.
class UserInputWatcher {
public:
    virtual ~UserInputWatcher() = default;

    // A value that stays the same while nobody clicks or presses a key and changes when someone does. Every press
    // the desktop has handled before the call is in it, so a mark taken once Ozmi's own keys are delivered
    // differs from a later one only by presses made since. Wheel turns and pointer moves leave it alone where
    // the desktop tells them apart, since they move no caret. None when this desktop does not say.
    virtual std::optional<std::uint64_t> mark() = 0;
};

// Where nothing tells: its mark is always none.
std::unique_ptr<UserInputWatcher> make_unwatched_user_input();

// X11: raw key and button presses of the XInput extension, read on a connection and thread of its own. None when
// there is no display or the server lacks XInput 2; the caller then uses the unwatched one. Built on Linux only.
std::unique_ptr<UserInputWatcher> make_x11_user_input_watcher();

// Windows: the system's time of the last input, which Ozmi's own keys move too. Built on Windows only.
std::unique_ptr<UserInputWatcher> make_win32_user_input_watcher();

// Which back-end watches in a session that offers {offer}: the X server's raw input outside Wayland; nothing in
// a Wayland session, whose compositor shows no client the input that goes to others.
enum class UserInputBackend { xinput, none };
struct UserInputOffer {
    bool wayland_session = false;
    bool x_display = false;
};
UserInputBackend choose_user_input_backend(const UserInputOffer& offer);

} // namespace ozmi
