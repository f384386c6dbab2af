#include "platform/window_list.h"

namespace ozmi {

namespace {

class EmptyWindowSource : public LinuxWindowSource {
public:
    std::optional<std::vector<int>> visible_window_pids() override { return std::nullopt; }
    std::optional<std::vector<std::string>> window_classes() override { return std::nullopt; }
};

} // namespace

std::shared_ptr<LinuxWindowSource> make_empty_window_source() {
    return std::make_shared<EmptyWindowSource>();
}

WindowListBackend choose_window_list_backend(const WindowListOffer& offer) {
    if (!offer.wayland_session)
        return WindowListBackend::x11;
    return offer.compositor_list ? WindowListBackend::wayland : WindowListBackend::none;
}

} // namespace ozmi
