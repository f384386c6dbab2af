// The user's input on Windows, from the time of the last input the system keeps for the session.
//
// That time moves with Ozmi's own SendInput keys as with the user's, so the mark the engine takes once its keys
// are delivered is the time of its own last key; any later input, and nothing else, moves it on. The system does
// not say what the input was, so a pointer moved without a click moves the mark too: the next utterance then
// starts afresh, the safe side when the pointer may have gone to another field.

#include "platform/user_input.h"

#include <windows.h>

namespace ozmi {

namespace {

class Win32UserInputWatcher final : public UserInputWatcher {
public:
    std::optional<std::uint64_t> mark() override {
        LASTINPUTINFO info{};
        info.cbSize = sizeof info;
        if (!GetLastInputInfo(&info))
            return std::nullopt;
        return info.dwTime;
    }
};

} // namespace

std::unique_ptr<UserInputWatcher> make_win32_user_input_watcher() {
    return std::make_unique<Win32UserInputWatcher>();
}

} // namespace ozmi
