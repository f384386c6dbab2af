/*
 * Starts a dbus-daemon on a Unix socket in the object's own folder and returns once that socket
 * exists, or throws if it does not appear.
 */
#include "private_bus.h"

#include <stdexcept>

namespace ozmi::test {

PrivateBus::PrivateBus() {
    const std::filesystem::path socket = folder_ / "bus";
    address_ = "unix:path=" + socket.string();
    ProcessOptions options;
    // Without --nofork the daemon would detach from the child process that daemon_ holds.
    options.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
    options.timeout = std::chrono::hours(1);
    daemon_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon", options);
    if (!wait_until([&] { return std::filesystem::exists(socket); }))
        throw std::runtime_error("dbus-daemon never opened " + socket.string());
}

} // namespace ozmi::test
