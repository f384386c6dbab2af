/*
 * Connects to the Wayland compositor and keeps a list of the globals it announces, which offers
 * and bind search by interface name. The list changes only while events are dispatched, and
 * roundtrip does that here: the constructor runs one so that the list is filled before anyone
 * asks. A failed connection or an overrun time limit surfaces as WaylandError.
 */
#include "platform/wayland_connection.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace ozmi {

namespace {

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    static_cast<std::vector<WaylandConnection::Global>*>(data)->push_back({name, interface, version});
}

void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    std::erase_if(*static_cast<std::vector<WaylandConnection::Global>*>(data),
                  [name](const WaylandConnection::Global& global) { return global.name == name; });
}

const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

void on_sync_done(void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
}

const wl_callback_listener SYNC_LISTENER = {on_sync_done};

} // namespace

WaylandConnection::WaylandConnection(std::chrono::milliseconds time_limit) {
    display_ = wl_display_connect(nullptr);
    if (!display_)
        throw WaylandError("cannot connect to the Wayland compositor: " + std::string(std::strerror(errno)));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY_LISTENER, &globals_);
    // A constructor that throws never gets its destructor run, so the registry and the display are
    // released here, the registry first because it belongs to the display.
    try {
        roundtrip(time_limit);
    } catch (...) {
        wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
        throw;
    }
}

WaylandConnection::~WaylandConnection() {
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

bool WaylandConnection::offers(const std::string& interface) const {
    for (const Global& global : globals_) {
        if (global.interface == interface)
            return true;
    }
    return false;
}

void* WaylandConnection::bind(const wl_interface& interface, std::uint32_t version) {
    for (const Global& global : globals_) {
        // Binding above the announced version is a protocol error, which ends the connection:
        // asked for 4 where the compositor has 2, this binds 2.
        if (global.interface == interface.name)
            return wl_registry_bind(registry_, global.name, &interface, std::min(version, global.version));
    }
    return nullptr;
}

void WaylandConnection::check() const {
    if (const int error = wl_display_get_error(display_))
        throw WaylandError("the connection to the Wayland compositor failed: " + std::string(std::strerror(error)));
}

// libwayland's own roundtrip waits for ever; a compositor that hangs must cost no more than the time limit.
void WaylandConnection::roundtrip(std::chrono::milliseconds time_limit) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    // The callback holds a pointer to the local done, so it must go before the throw unwinds it.
    // check comes first to throw the display's own error, if there is one, in place of the general
    // reason.
    const auto fail = [&](const std::string& why) {
        wl_callback_destroy(callback);
        check();
        throw WaylandError(why);
    };
    while (!done) {
        // A read can be announced only while the queue is empty, so events already waiting are
        // dispatched first; they may set done.
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0)
                fail("the connection to the Wayland compositor failed");
        }
        if (done) {
            wl_display_cancel_read(display_);
            break;
        }
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            fail("cannot write to the Wayland compositor");
        }
        // Worked out afresh on each pass, so signals and unrelated events cannot stretch the wait:
        // with a limit of 500 ms and 200 gone, poll gets 300.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd descriptor{wl_display_get_fd(display_), POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&descriptor, 1, static_cast<int>(left.count())) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            if (ready < 0 && errno == EINTR)
                continue;
            fail("the Wayland compositor did not answer within " + std::to_string(time_limit.count()) + " ms");
        }
        // wl_display_read_events uses up the announced read even when it fails, so nothing is
        // cancelled here.
        if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0)
            fail("the connection to the Wayland compositor failed");
    }
    wl_callback_destroy(callback);
}

} // namespace ozmi
