// The window list's Linux facts in a Wayland session: the app ids of the windows the compositor lists
// through the wlroots foreign-toplevel protocol.

#include "platform/window_list.h"
#include "platform/foreign_toplevel_wayland-client-protocol.h"
#include "platform/wayland_connection.h"

#include <wayland-client.h>

namespace ozmi {

namespace {

using namespace std::chrono_literals;

// The same bound as the window search through xdotool.
constexpr auto LISTING_TIME_LIMIT = 2s;

struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string app_id;
    bool closed = false;
};

void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
    static_cast<Toplevel*>(data)->app_id = app_id;
}
void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void*, zwlr_foreign_toplevel_handle_v1*, wl_array*) {}
void on_done(void*, zwlr_foreign_toplevel_handle_v1*) {}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
    static_cast<Toplevel*>(data)->closed = true;
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener TOPLEVEL_LISTENER = {
    on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent,
};

// Each toplevel's state lives in the list, which owns it; the handles point into it.
struct Listing {
    std::vector<std::unique_ptr<Toplevel>> toplevels;
};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto& listing = *static_cast<Listing*>(data);
    listing.toplevels.push_back(std::make_unique<Toplevel>());
    listing.toplevels.back()->handle = handle;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &TOPLEVEL_LISTENER, listing.toplevels.back().get());
}
void on_finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener MANAGER_LISTENER = {on_toplevel, on_finished};

// A fresh connection for every question: the compositor sends the whole list as soon as it is asked for, and a
// connection kept between questions would have to read every title change of every window meanwhile.
class WaylandWindowSource : public LinuxWindowSource {
public:
    std::optional<std::vector<int>> visible_window_pids() override { return std::nullopt; }
    std::optional<std::vector<std::string>> window_classes() override { return std::nullopt; }

    std::optional<std::vector<std::string>> app_ids() override {
        const auto deadline = std::chrono::steady_clock::now() + LISTING_TIME_LIMIT;
        const auto left = [&] {
            return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
        };
        try {
            WaylandConnection connection(left());
            auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                connection.bind(zwlr_foreign_toplevel_manager_v1_interface, 3));
            if (!manager)
                return std::nullopt;
            Listing listing;
            zwlr_foreign_toplevel_manager_v1_add_listener(manager, &MANAGER_LISTENER, &listing);
            std::optional<std::vector<std::string>> ids;
            try {
                connection.roundtrip(left());
                ids.emplace();
                for (const auto& toplevel : listing.toplevels) {
                    if (!toplevel->closed)
                        ids->push_back(toplevel->app_id);
                }
            } catch (const WaylandError&) {
                // Counts as a listing that produced nothing; the proxies still go below.
            }
            for (const auto& toplevel : listing.toplevels)
                zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
            zwlr_foreign_toplevel_manager_v1_stop(manager);
            zwlr_foreign_toplevel_manager_v1_destroy(manager);
            wl_display_flush(connection.display());
            return ids;
        } catch (const WaylandError&) {
            return std::nullopt;
        }
    }
};

} // namespace

std::shared_ptr<LinuxWindowSource> make_wayland_window_source() {
    return std::make_shared<WaylandWindowSource>();
}

bool wayland_offers_window_list() {
    try {
        return WaylandConnection(LISTING_TIME_LIMIT).offers(zwlr_foreign_toplevel_manager_v1_interface.name);
    } catch (const WaylandError&) {
        return false;
    }
}

} // namespace ozmi
