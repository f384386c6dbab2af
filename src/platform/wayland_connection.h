#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace ozmi {

// The compositor could not be reached, broke the connection, or did not answer in time.
class WaylandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One client connection to the session's compositor (WAYLAND_DISPLAY) with the globals it advertises. Not
// thread-safe: one thread at a time.
class WaylandConnection {
public:
    struct Global {
        std::uint32_t name = 0;
        std::string interface;
        std::uint32_t version = 0;
    };

    // Connects and reads the advertised globals within {time_limit}. Throws WaylandError when there is no
    // compositor or it does not answer.
    explicit WaylandConnection(std::chrono::milliseconds time_limit);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return display_; }
    const std::vector<Global>& globals() const { return globals_; }
    bool offers(const std::string& interface) const;

    // Binds the first global of {interface}'s kind at the lower of {version} and the advertised one; null when
    // the compositor offers none.
    void* bind(const wl_interface& interface, std::uint32_t version);

    // Sends what is queued and waits until the compositor has handled every request sent before, dispatching the
    // events that arrive meanwhile. Throws WaylandError when the connection fails or {time_limit} passes first;
    // the connection is then of no further use.
    void roundtrip(std::chrono::milliseconds time_limit);

    // Throws WaylandError when the connection has failed (a protocol error, a compositor gone).
    void check() const;

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::vector<Global> globals_;
};

} // namespace ozmi
