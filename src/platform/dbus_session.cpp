/*
 * Looks for a session bus in the environment first and connects through Qt only when one is named.
 */
#include "platform/dbus_session.h"

#include <QDBusError>

#include <cstdlib>
#include <filesystem>

namespace ozmi {

bool session_bus_named(std::string& error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // An empty variable counts as unset; with XDG_RUNTIME_DIR=/run/user/1000 the socket looked for
    // is /run/user/1000/bus.
    const bool named = (address != nullptr && *address != '\0') ||
                       (runtime != nullptr && *runtime != '\0' &&
                        std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored));
    if (!named)
        error = "there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return named;
}

std::optional<QDBusConnection> session_bus(std::string& error) {
    if (!session_bus_named(error))
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Callers must test isConnected() too: a failed connection fills {error} but still returns a
    // value.
    if (!bus.isConnected())
        error = "there is no D-Bus session bus (" + bus.lastError().message().toStdString() + ")";
    return bus;
}

} // namespace ozmi
