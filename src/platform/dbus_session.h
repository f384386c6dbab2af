#pragma once

#include <QDBusConnection>

#include <optional>
#include <string>

namespace ozmi {

// The D-Bus session bus, when the environment names one: DBUS_SESSION_BUS_ADDRESS, or the user's bus socket in
// XDG_RUNTIME_DIR. Nothing otherwise, with {error} saying so: left to itself, the D-Bus library would start a bus
// of its own through the X server, which then outlives Ozmi. A bus that is named but cannot be reached is
// returned disconnected, with its lastError.
std::optional<QDBusConnection> session_bus(std::string& error);

// Whether the environment names a session bus, as above; {error} says why not.
bool session_bus_named(std::string& error);

} // namespace ozmi
