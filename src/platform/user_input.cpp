#include "platform/user_input.h"

namespace ozmi {

namespace {

class UnwatchedUserInput final : public UserInputWatcher {
public:
    std::optional<std::uint64_t> mark() override { return std::nullopt; }
};

} // namespace

std::unique_ptr<UserInputWatcher> make_unwatched_user_input() {
    return std::make_unique<UnwatchedUserInput>();
}

UserInputBackend choose_user_input_backend(const UserInputOffer& offer) {
    // Under Wayland the X server is XWayland, which sees only the input that goes to its own windows: a click
    // into a Wayland window would pass unseen, and a mark that misses some clicks would say the user did nothing.
    if (offer.wayland_session || !offer.x_display)
        return UserInputBackend::none;
    return UserInputBackend::xinput;
}

} // namespace ozmi
